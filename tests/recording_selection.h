#pragma once
// The bus-module list as tests meet it: records what it offered and closes with the
// ticks prepared (or, with tickAllWhenNoneTicked, as a user ticking every module);
// any other choice window fails the test.
#include <gtest/gtest.h>

#include <vector>

#include "platform/selection_dialogs.h"

namespace isp::test {

class RecordingSelection : public SelectionDialogs {
 public:
  ModalResult showChoose(ChooseDialogModel& m) override {
    ADD_FAILURE() << "unexpected choice window: " << m.caption;
    return ModalResult::Cancel;
  }
  ModalResult showAddress(AddressDialogModel& m) override {
    ADD_FAILURE() << "unexpected choice window: " << m.caption;
    return ModalResult::Cancel;
  }
  ModalResult showExpanders(ExpanderDialogModel& m) override {
    ++shown;
    rows = m.list.items();
    if (tickAllWhenNoneTicked && !m.list.anyEnabledChecked()) m.list.checkAll();
    return ModalResult::Ok;
  }
  bool tickAllWhenNoneTicked = false;
  int shown = 0;
  std::vector<CheckItem> rows;
};

}  // namespace isp::test
