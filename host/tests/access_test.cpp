/*
 * Checks that desktop_capability grants exactly its listed commands, and only to the window
 * labelled "main".
 */
#include <gtest/gtest.h>

#include "core/access.h"

namespace halvane {
namespace {

TEST(AccessList, DesktopCapabilityGrantsExactlyItsGroups) {
  AccessList access({desktop_capability()});
  for (const char* cmd : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|install",
                          "plugin:updater|download_and_install", "plugin:resources|close", "plugin:app|version",
                          "plugin:event|listen", "plugin:window|is_visible", "plugin:window|internal_toggle_maximize",
                          "plugin:webview|internal_toggle_devtools", "plugin:path|join", "crypto_db_open",
                          "crypto_db_execute", "crypto_db_execute_batch", "crypto_db_query", "crypto_db_close",
                          "secure_storage_get", "secure_storage_set", "secure_storage_delete"}) {
    EXPECT_TRUE(access.allows("main", cmd)) << cmd;
  }
  // The refused names include "Check" and a trailing space, so commands are matched as exact,
  // case-sensitive strings.
  for (const char* cmd : {"plugin:process|exit", "plugin:process|restart", "plugin:window|close",
                          "plugin:window|minimize", "plugin:window|start_dragging", "plugin:window|set_title",
                          "plugin:updater|Check", "plugin:updater|check ", "plugin:shell|open"}) {
    EXPECT_FALSE(access.allows("main", cmd)) << cmd;
  }
}

TEST(AccessList, AppliesOnlyToItsWindows) {
  AccessList access({desktop_capability()});
  // The same commands asked for from another window label are refused.
  EXPECT_FALSE(access.allows("settings", "plugin:updater|check"));
  EXPECT_FALSE(access.allows("settings", "crypto_db_query"));
  EXPECT_FALSE(access.allows("settings", "secure_storage_get"));
  // An empty access list refuses everything, even to "main".
  EXPECT_FALSE(AccessList({}).allows("main", "plugin:updater|check"));
}

}  // namespace
}  // namespace halvane
