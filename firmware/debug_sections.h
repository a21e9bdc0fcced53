#pragma once
// Whether a program file still carries its debug information. A packed updater copies
// the whole updater file, so an unstripped one hands every technician tens of
// megabytes of symbols and makes the updater's own start-up scan read them.
#include "platform/bytes.h"

namespace isp {

// True when `program` is an ELF file (32 or 64 bit, either byte order) with a
// .debug_info or .zdebug_info section. Anything else, a damaged header or a section
// table outside the file included, is false: the question is only asked to warn.
bool carriesDebugInfo(const Bytes& program);

}  // namespace isp
