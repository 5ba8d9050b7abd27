/*
 * Writes, reads and replaces small files in a sandbox and checks that content and names survive
 * unchanged. Failures are expected as error results, not exceptions. The last test joins these
 * functions with the UTF-8 path conversions by using names outside ASCII.
 */
#include "base/file_io.hpp"

#include <gtest/gtest.h>

#include "base/native_path.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

// Bytes that a text-mode file would change: line ends, the old end-of-file mark, NUL.
const std::string awkward_bytes = std::string("a\nb\r\nc\x1a" "d\0e\r\xff\xfe", 13);

TEST(FileIo, WholeFilesKeepEveryByte) {
    test::Sandbox box;
    const auto path = box.path() / "bytes.bin";
    ASSERT_TRUE(write_whole_file(path, awkward_bytes).ok());
    // The size on disk is checked separately, because a translation made when writing and undone
    // when reading would not show in the round trip.
    EXPECT_EQ(std::filesystem::file_size(path), awkward_bytes.size());
    auto read = read_whole_file(path);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, awkward_bytes);
}

TEST(FileIo, ReplaceFileTakesThePlaceOfAnExistingFile) {
    test::Sandbox box;
    const auto target = box.path() / "desktop.json";
    const auto temp = box.path() / "desktop.json.tmp";
    ASSERT_TRUE(write_whole_file(target, "old").ok());
    ASSERT_TRUE(write_whole_file(temp, "new").ok());
    ASSERT_TRUE(replace_file(temp, target).ok());
    EXPECT_EQ(*read_whole_file(target), "new");
    EXPECT_FALSE(std::filesystem::exists(temp));
    // The first call consumed the temporary file, so repeating it must report failure.
    EXPECT_FALSE(replace_file(temp, target).ok());  // nothing left to move
}

TEST(FileIo, MissingFilesAndFoldersFail) {
    test::Sandbox box;
    EXPECT_FALSE(read_whole_file(box.path() / "missing").ok());
    EXPECT_FALSE(read_whole_file(box.path()).ok());
    // The parent folder "no" does not exist, and writing does not create it.
    EXPECT_FALSE(write_whole_file(box.path() / "no" / "folder", "x").ok());
}

TEST(NativePath, Utf8NamesReachTheFileSystemAsWritten) {
    test::Sandbox box;
    const std::string names[] = {"中文课件.html", "Ünïcødé ✓.htm", "emoji 😀.html"};
    for (const auto& name : names) {
        const auto path = box.path() / path_from_utf8(name);
        ASSERT_TRUE(write_whole_file(path, name).ok()) << name;
        bool found = false;
        // Listing the folder shows the name as it was stored; reopening the same path could
        // succeed even if the name had been altered both times.
        for (const auto& entry : std::filesystem::directory_iterator(box.path())) {
            found = found || path_to_utf8(entry.path().filename()) == name;
        }
        EXPECT_TRUE(found) << name;
        EXPECT_EQ(path_to_utf8(path.filename()), name);
        EXPECT_EQ(*read_whole_file(path), name);
    }
}

}  // namespace
}  // namespace tessaline
