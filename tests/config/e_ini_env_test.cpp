/*
 * Checks how E_ini::env_complete settles the content root from three inputs: the cdn already held,
 * a redirect kept in the key-value store, and the host setting cdnA. A table of cases looks at the
 * resulting addresses and at what is left in the store afterwards. Further tests cover the
 * environment record, the delay between setVer and its effect, and a store that cannot be opened.
 * E_ini holds its values in static members, so each case sets the ones it depends on before the
 * call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/e_ini.h"
#include "config_fixture.h"
#include "util/eutil.h"

namespace dlaunch {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using Opt = std::optional<std::string>;

class EnvCompleteTest : public test::ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        E_ini::_init();
        // The key has to be built after _init, which sets autoId. It must equal the key
        // env_complete reads, or the redirects stored by the rows would have no effect.
        key_ = *E_ini::autoId + "_ver";
    }
    // Asking has() first keeps an absent entry (nullopt) apart from an entry that holds an empty
    // text.
    Opt stored() const { return store_->has(key_) ? Opt(store_->get(key_, "")) : std::nullopt; }

    std::string key_;
};

TEST_F(EnvCompleteTest, ChoosesTheRootWithTheStoredRedirect) {
    const struct {
        const char* name;
        Opt cdn, stored, cdnA;
        Opt expected_cdn, stored_after;
    } rows[] = {
        {"no entry", "http://h/a/b", std::nullopt, std::nullopt, "http://h/a/b/", std::nullopt},
        {"an http value replaces the root", "http://h/a/b/", "https://o/x", std::nullopt,
         "https://o/x/", "https://o/x"},
        {"a folder beside the root's folder", "http://h/a/b/", "c", std::nullopt, "http://h/a/c/",
         "c"},
        {"the same without the root's slash", "http://h/a/b", "c", std::nullopt, "http://h/a/c/",
         "c"},
        {"a folder that rebuilds the root is forgotten", "http://h/a/b", "b", std::nullopt,
         "http://h/a/b/", std::nullopt},
        {"an address equal to the root is forgotten", "http://h/a/b/", "http://h/a/b/",
         std::nullopt, "http://h/a/b/", std::nullopt},
        {"an empty value is no redirect", "http://h/a/b", "", std::nullopt, "http://h/a/b/",
         std::nullopt},
        {"cdnA wins over the redirect", "http://h/a/b/", "c", "http://z/q", "http://z/q/", "c"},
        {"no root at all", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a folder redirect needs a root", std::nullopt, "c", std::nullopt, std::nullopt, "c"},
        {"cdnA without a root", std::nullopt, std::nullopt, "http://z/", "http://z/", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        E_ini::cdn = row.cdn;
        // Cleared so that the previous row's value cannot pass for this one; the rows without a
        // root expect it to stay absent.
        E_ini::cdn_pf.reset();
        row.stored ? store_->set(key_, *row.stored) : store_->remove(key_);
        // The empty map replaces the former row's settings, so a cdnA does not carry over into the
        // next row.
        row.cdnA ? host({{"cdnA", *row.cdnA}}) : host({});
        E_ini::env_complete();
        EXPECT_EQ(E_ini::cdn_src, row.cdn);
        EXPECT_EQ(E_ini::cdn, row.expected_cdn);
        EXPECT_EQ(E_ini::cdn_pf, row.expected_cdn ? Opt(*row.expected_cdn + "android/") : Opt());
        EXPECT_EQ(stored(), row.stored_after);
    }
}

TEST_F(EnvCompleteTest, WritesTheEnvironmentRecordWhateverTheLevel) {
    E_ini::log = 0;
    E_ini::sd_gcid = 7;
    E_ini::sd_api = "http://api/";
    E_ini::sd_ord = E_ini::sd_api;
    E_ini::sd_data = E_ini::sd_api;
    E_ini::cdn = "http://h/a/b/";
    // The remote answer may replace single addresses. Its sd_ord shows up in the record below,
    // while the blank sd_data leaves the API address in place.
    E_ini::sd_api_extend_data_json = std::make_shared<nlohmann::json>(
        nlohmann::json{{"sd_ord", "http://ord/"}, {"sd_data", "  "}});
    store_->set(key_, "c");
    E_ini::env_complete();

    const std::string record = Eutil::date() + " " + *E_ini::autoId +
                               " android init complete， sd_version= v1.2.0"
                               " \n\tgcid = 7"
                               " \n\tapi = http://api/"
                               " \n\tord = http://ord/"
                               " \n\tdata = http://api/"
                               " \n\tcdn = http://h/a/c/"
                               " \n\tcdn_cache = c";
    // The raw text is compared because the date is part of the expected record. The single element
    // also proves that nothing else was logged as info.
    EXPECT_THAT(console_->texts(engine::LogKind::info), ElementsAre(record));
    EXPECT_EQ(test::read_file(Eutil::logFile), record + "\n");
}

TEST_F(EnvCompleteTest, SetVerTakesEffectAtTheNextBoot) {
    E_ini::cdn = "http://h/a/b/";
    E_ini::setVer("c");
    EXPECT_EQ(stored(), "c");
    // setVer only writes the store; the address in use changes when env_complete reads the entry.
    EXPECT_EQ(E_ini::cdn, "http://h/a/b/");
    E_ini::env_complete();
    EXPECT_EQ(E_ini::cdn, "http://h/a/c/");

    E_ini::setVer("");
    EXPECT_EQ(stored(), std::nullopt);
    // Stored again so that the nullopt call has an entry to remove.
    E_ini::setVer("c");
    E_ini::setVer(std::nullopt);
    EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(EnvCompleteTest, AStoreThatCannotOpenMeansNoRedirect) {
    // With no shared store set, one is opened under the persistent data path, and the missing
    // folder makes that fail.
    engine::KeyValueStore::set_shared(nullptr);
    engine::App::set_persistent_data_path(path("no such folder"));
    E_ini::cdn = "http://h/a/b";
    E_ini::env_complete();
    EXPECT_EQ(E_ini::cdn, "http://h/a/b/");
    const auto errors = console_->texts(engine::LogKind::error);
    ASSERT_THAT(errors, SizeIs(2));  // the read, then the delete of the redirect
    EXPECT_THAT(errors[0], HasSubstr("Failed to open key-value store '" + path("no such folder")));
    EXPECT_THAT(console_->texts(engine::LogKind::info).back(), HasSubstr("init complete"));
    // Unlike env_complete, which logs the failure and goes on, setVer lets it reach the caller.
    EXPECT_THROW(E_ini::setVer("c"), engine::StoreError);
}

}  // namespace
}  // namespace dlaunch
