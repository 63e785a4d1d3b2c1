// Manifest entries: their text form and the refusal of names that would escape the cache folder
// or could not be carried in a plain download address.
#include "io/ufile_item.h"

#include <gtest/gtest.h>

#include "util/eutil.h"

namespace dlaunch {
namespace {

// 32 digits with letters in both cases, so the accepted rows also show that upper and lower case
// are both allowed.
const std::string kMd5 = "0123456789abcdef0123456789ABCDEF";

TEST(UfileItemTest, TextForm) {
    EXPECT_EQ(Ufile_item("a", "d1", 10).ToString(), "name=a,md5=d1,length=10");
    // Empty fields and a negative length are printed as they are; the text form does no checking.
    EXPECT_EQ(Ufile_item("", "", -3).ToString(), "name=,md5=,length=-3");
    // Joins of the shared entries use the same form.
    const std::vector<std::shared_ptr<Ufile_item>> list{std::make_shared<Ufile_item>("b", "x", 2)};
    // The joined text starts with the title and the count, then gives one line per entry, numbered
    // from 1.
    EXPECT_EQ(Eutil::join("失败", list), "失败 size=1\n1.name=b,md5=x,length=2");
}

TEST(UfileItemTest, HostileEntries) {
    // An empty `why` means the entry is accepted; otherwise it is the exact reason. Only the whole
    // names "." and ".." are refused for their dots, so "..." and "..a" pass, while one slash or
    // backslash anywhere is enough to refuse. An entry with several faults gets one reason: "a b?"
    // reports the space. The md5 rows ending in "g" or "/" and the one starting with "0x" still
    // have 32 characters, so they fail on the digits and not on the length.
    struct Case {
        std::string name;
        std::string md5;
        std::optional<std::string> why;
    } cases[] = {
        {"Assembly-CSharp.dll", kMd5, std::nullopt},
        {"元数据文件.dll", kMd5, std::nullopt},
        {"a.b.c", kMd5, std::nullopt},
        {"...", kMd5, std::nullopt},
        {"..a", kMd5, std::nullopt},
        {".hidden", kMd5, std::nullopt},
        {"~", kMd5, std::nullopt},
        {"", kMd5, "name is empty"},
        {".", kMd5, "name is \".\""},
        {"..", kMd5, "name is \"..\""},
        {"../x", kMd5, "name holds \"/\""},
        {"/etc", kMd5, "name holds \"/\""},
        {"a/", kMd5, "name holds \"/\""},
        {"..\\x", kMd5, "name holds \"\\\""},
        {std::string("a\0b", 3), kMd5, "name holds the control character 0x00"},
        {"a\tb", kMd5, "name holds the control character 0x09"},
        {"a\x1f", kMd5, "name holds the control character 0x1F"},
        {"a\x7f", kMd5, "name holds the control character 0x7F"},
        // The download address carries the cache name as it is.
        {"元数据 文件.dll", kMd5,
         "name holds a space, which a download address cannot carry unescaped"},
        {"a?b", kMd5, "name holds \"?\", which a download address cannot carry unescaped"},
        {"a#b", kMd5, "name holds \"#\", which a download address cannot carry unescaped"},
        {"100%.dll", kMd5, "name holds \"%\", which a download address cannot carry unescaped"},
        {"a b?", kMd5, "name holds a space, which a download address cannot carry unescaped"},
        {"ok", "", "md5 is not 32 hexadecimal digits"},
        {"ok", "d1", "md5 is not 32 hexadecimal digits"},
        {"ok", kMd5.substr(1), "md5 is not 32 hexadecimal digits"},
        {"ok", kMd5 + "0", "md5 is not 32 hexadecimal digits"},
        {"ok", kMd5.substr(1) + "g", "md5 is not 32 hexadecimal digits"},
        {"ok", kMd5.substr(1) + "/", "md5 is not 32 hexadecimal digits"},
        {"ok", "0x" + kMd5.substr(2), "md5 is not 32 hexadecimal digits"},
        {"", "", "name is empty"},  // the name is reported first
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("name=\"" + c.name + "\" md5=\"" + c.md5 + "\"");
        // The length is 1 in each row, so the verdict depends on the name and md5 alone.
        EXPECT_EQ(hostile_entry(Ufile_item(c.name, c.md5, 1)), c.why);
    }
}

TEST(UfileItemTest, PartialFilesAreKnownByName) {
    const std::string md5 = "0123456789abcdef0123456789ABCDEF";
    const Ufile_item item("Assembly-CSharp.dll", md5, 5 << 20);
    // The partial name is built from the name and the md5. The length has no part in it, so two
    // entries that differ only in length would share one partial file.
    EXPECT_EQ(partial_name(item), "Assembly-CSharp.dll_" + md5 + ".part");
    // `of_item` asks for exactly this entry's partial file, `partial` for the general shape: a
    // non-empty name, "_", 32 hexadecimal digits and ".part" at the very end. The row with
    // md5.substr(1) + "0" has a well-formed but different md5, so it is partial yet not of this
    // item. With "g" as the last digit, without the "_", or with nothing before it, the shape is
    // broken and both answers are false.
    const struct {
        std::string file;
        bool of_item, partial;
    } rows[] = {
        {"Assembly-CSharp.dll_" + md5 + ".part", true, true},
        {"Assembly-CSharp.dll_" + md5, false, false},
        {"Assembly-CSharp.dll_" + md5 + ".part.tmp1_2", false, false},
        {"other.dll_" + md5 + ".part", false, true},
        {"Assembly-CSharp.dll_" + md5.substr(1) + "0.part", false, true},
        {"x_" + md5.substr(1) + "g.part", false, false},
        {"x" + md5 + ".part", false, false},
        {"_" + md5 + ".part", false, false},
        {".part", false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        EXPECT_EQ(is_partial_of(row.file, item), row.of_item);
        EXPECT_EQ(is_partial_name(row.file), row.partial);
    }
}

}  // namespace
}  // namespace dlaunch
