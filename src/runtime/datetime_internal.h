// Dates and times: what the ini date parser needs beyond the exported functions.
#ifndef QX_RUNTIME_DATETIME_INTERNAL_H
#define QX_RUNTIME_DATETIME_INTERNAL_H

#include "quillexcore/datetime.h"

namespace qx_runtime {

// isoDateTimeStr_parse, also telling whether the text named its zone (a text without one is
// read as local time). False when no layout matched.
bool iso_parse(const char *str, xpDateTime *out, bool *explicit_zone);

} // namespace qx_runtime

#endif
