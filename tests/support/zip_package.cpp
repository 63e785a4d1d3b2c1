/*
 * Builds a zip file from in-memory members with libzip and reports each failure it checks for as a
 * fatal test failure.
 */
#include "support/zip_package.h"

#include <gtest/gtest.h>
#include <zip.h>

namespace dlaunch::test {

// The return type has to stay void, because ASSERT_NE and FAIL leave the function with a plain
// return.
void write_zip(const std::string& path, const std::vector<ZipMember>& members, bool store) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    ASSERT_NE(za, nullptr) << "zip_open " << path << ": " << code;
    for (const ZipMember& m : members) {
        // libzip reads the buffer at zip_close, so it must stay alive until then: members does.
        zip_source_t* src = zip_source_buffer(za, m.content.data(), m.content.size(), 0);
        ASSERT_NE(src, nullptr) << zip_strerror(za);
        const zip_int64_t index = zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            const std::string why = zip_strerror(za);
            // zip_file_add takes over the source only when it succeeds.
            zip_source_free(src);
            zip_discard(za);
            FAIL() << "zip_file_add " << m.name << ": " << why;
        }
        if (store) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    }
    // The archive is written here. A failed zip_close leaves the handle open, so it still has to
    // be discarded.
    if (zip_close(za) != 0) {
        const std::string why = zip_strerror(za);
        zip_discard(za);
        FAIL() << "zip_close " << path << ": " << why;
    }
}

}  // namespace dlaunch::test
