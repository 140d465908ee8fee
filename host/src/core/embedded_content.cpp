/*
 * Exposes the table generated into the executable.
 */
#include "content_table.h"

extern const halvane::ContentTableData halvane_web_content;

namespace halvane {

const ContentTable& embedded_content() {
  // Built on first call; C++ makes this initialization thread-safe.
  static const ContentTable table(halvane_web_content);
  return table;
}

}  // namespace halvane
