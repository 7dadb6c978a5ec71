/*
 * Checks that showing the first-run notice only records a flag in the telemetry config, and that
 * the info text ends with a status block matching the client. State passes between calls through
 * files in a temporary folder: a case puts a record on disk, the call under test rewrites it or
 * leaves it, and the result is read back from the same path.
 */
#include <gtest/gtest.h>

#include "common/file_reader.hpp"
#include "common/files.hpp"
#include "common/json_read.hpp"
#include "fakes/temp_folders.hpp"
#include "telemetry/notice.hpp"
#include "telemetry_test_support.hpp"

namespace vantu::telemetry {
namespace {

class Notice : public ::testing::Test {
protected:
    fakes::TempDir home_{"vantu-notice"};
    // Built from home_, so it has to stay declared after it: members are initialised in
    // declaration order.
    DataFiles files_{home_.path() / ".vantu"};
    testing::ManualClock clock_;
    testing::RecordingTransport transport_;
    Json record() {
        return common::parse_json(common::read_file(files_.telemetry_config(), common::kStoreFileBytes).value());
    }
};

TEST_F(Notice, FlagIsReadByTruthAndRecordedOnce) {
    struct Case {
        const char* label;
        // Nullopt leaves the config file absent, which differs from a file holding unusable text
        // such as "{".
        std::optional<std::string> before;
        bool shown;
        std::vector<std::string> keys_after;
    } cases[] = {
        {"no record", std::nullopt, false, {"notice_shown", "notice_shown_at"}},
        {"false", R"({"notice_shown": false})", false, {"notice_shown", "notice_shown_at"}},
        {"1 counts as shown", R"({"notice_shown": 1})", true, {"notice_shown"}},
        {"choice kept in place", R"({"enabled": false})", false, {"enabled", "notice_shown", "notice_shown_at"}},
        {"not JSON", "{", false, {"notice_shown", "notice_shown_at"}},
    };
    for (const auto& c : cases) {
        // Takes away the folder as well as the file, so the call must also cope with a config
        // directory that does not exist yet.
        std::filesystem::remove_all(files_.config_dir);
        if (c.before) common::write_file_atomic(files_.telemetry_config(), *c.before);
        EXPECT_EQ(is_notice_shown(files_), c.shown) << c.label;
        ::testing::internal::CaptureStdout();
        show_first_run_telemetry_notice(files_);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.label << ": prints nothing";
        std::vector<std::string> keys;
        // Kept in a named variable because items() refers to the object it is called on; looping
        // over record().items() could read a destroyed temporary.
        const Json stored = record();
        for (const auto& item : stored.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, c.keys_after) << c.label;
        EXPECT_TRUE(is_notice_shown(files_)) << c.label;
    }
    // The last case has already recorded the flag, so one more call must leave the bytes alone. A
    // renewed timestamp would show up here.
    const std::string before = common::read_file(files_.telemetry_config(), common::kStoreFileBytes).value();
    show_first_run_telemetry_notice(files_);
    EXPECT_EQ(common::read_file(files_.telemetry_config(), common::kStoreFileBytes).value(), before)
        << "a second call changes nothing";
}

TEST_F(Notice, InfoTextWithTheStatusBlock) {
    ClientOptions options = testing::test_options(home_.path(), clock_, transport_);
    // Six stored sessions become 7 in the status block because creating the client counts a
    // session, and first_seen is cut to its date.
    common::write_file_atomic(files_.user_profile(), R"({"first_seen": "2026-03-04T05:06:07.5", "total_sessions": 6})");
    TelemetryClient on(options);
    const std::string text = telemetry_info_text(on, "https://p.example", "https://t.example");
    EXPECT_EQ(text.substr(0, 48), "\nVantu Data Collection\n=====================\n\nAN");
    EXPECT_NE(text.find("  + OS, hardware specs, C++ runtime version\n"), std::string::npos);
    EXPECT_NE(text.find("\nPrivacy: https://p.example\nTerms:   https://t.example\n\nCURRENT STATUS:\n\n"),
              std::string::npos);
    const std::string status = "  Telemetry: ENABLED\n  Anonymous ID: " + on.distinct_id().substr(0, 8) +
                               "...\n  Session: " + on.session_id() +
                               "\n  Total sessions: 7\n  First seen: 2026-03-04\n\n";
    EXPECT_EQ(text.substr(text.size() - status.size()), status);

    std::filesystem::remove(files_.user_profile());
    options.settings.usable = false;
    TelemetryClient off(options);
    const std::string disabled = telemetry_info_text(off, "p", "t");
    const std::string tail = "CURRENT STATUS:\n\n  Telemetry: DISABLED\n\n";
    // Guards the unsigned subtraction below: a text shorter than the tail would wrap the offset
    // and make substr throw instead of failing clearly.
    ASSERT_GT(disabled.size(), tail.size());
    EXPECT_EQ(disabled.substr(disabled.size() - tail.size()), tail);
}

}  // namespace
}  // namespace vantu::telemetry
