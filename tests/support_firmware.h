#pragma once
// Test helpers for firmware loading: a host that records what the window would show,
// and packed updater files in a temporary directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fake_dialogs.h"
#include "link/device_contract.h"
#include "firmware/container_reader.h"
#include "firmware/container_writer.h"
#include "firmware/image_builder.h"

namespace isp::test {

class FakeFirmwareHost : public FirmwareHost {
 public:
  void showFirmwareTitle(const std::string& text) override { titles.push_back(text); }
  void showInfoButton() override { ++infoButtonShown; }
  std::optional<DeviceType> chooseDevice(const std::string& caption, const std::string& info,
                                         const std::vector<DeviceChoice>& items) override {
    // A scripted answer is used up by one question, and a nullopt in the queue is handed on as it
    // stands. Once the queue is empty, further questions get defaultChoice.
    ++chooseDeviceShown;
    lastChooseCaption = caption + " / " + info;
    lastItemCount = items.size();
    if (choices.empty()) return defaultChoice;
    auto c = choices.front();
    choices.pop_front();
    return c;
  }
  Dialogs& dialogs() override { return dialogs_; }
  void requestTerminate() override { ++terminateRequests; }

  FakeDialogs& script() { return dialogs_; }

  std::vector<std::string> titles;
  int infoButtonShown = 0;
  int chooseDeviceShown = 0;
  std::string lastChooseCaption;
  std::size_t lastItemCount = 0;
  std::optional<DeviceType> defaultChoice = 254;
  std::deque<std::optional<DeviceType>> choices;
  int terminateRequests = 0;

 private:
  FakeDialogs dialogs_;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X's, so the template has to be a writable
    // string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "isp-fw-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline Bytes imageOf(const ImageRecipe& recipe) {
  Bytes payload;
  // A failed build marks the test failed but does not stop it: the caller still gets the payload
  // as it was left.
  const Status st = buildImage(recipe, payload);
  EXPECT_TRUE(st.isOk()) << st.message();
  return payload;
}

// A small stand-in for the updater's own bytes.
inline Bytes fakeUpdater() { return toBytes("#!/bin/sh\necho not really an updater\n"); }

inline std::string writePacked(const TempDir& dir, const std::string& name, const std::vector<PackedEntry>& entries,
                               const Bytes& tail = {}, const DeviceContract& contract = DeviceContract{}) {
  Bytes bytes = packContainer(fakeUpdater(), entries, contract);
  // The tail is added after packing, so it lies behind everything packContainer wrote.
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  const std::string path = dir.file(name);
  EXPECT_TRUE(writeFileAtomically(path, bytes, true).isOk());
  return path;
}

inline ImageRecipe recipe(DeviceType type, EntryKind kind, int format = 3, const std::string& name = "") {
  ImageRecipe s;
  s.type = type;
  s.entryKind = kind;
  s.recordFormat = format;
  s.name = name;
  // The seed follows the type, so type 44 gets 51 and type 1 gets 8. Two recipes of one type share
  // a seed unless the test changes it.
  s.seed = type + 7u;
  return s;
}

// One updater's worth of firmware state.
struct Updater {
  FirmwareSet set;
  DeviceCatalogue catalogue;
  FakeFirmwareHost host;
  // Declared last because its constructor is handed the three members above, and members are built
  // in order of declaration.
  ContainerReader reader;
  Updater(const std::string& path, std::vector<std::string> args = {}, const ResourceImages* res = nullptr,
          const ServiceMarker* marker = nullptr)
      : reader(set, catalogue, host, ReaderEnvironment{path, std::move(args), res, marker, DeviceContract{}}) {}
  void load(std::uint16_t index, DeviceType type = 0) {
    set.RunImageIndex = index;
    reader.OpenFile("", 0, type);
  }
};

}  // namespace isp::test
