/*
 * Checks that files are opened only where they may be and that an opened file stays the one that
 * was opened. open_file_beneath takes a root and a relative path and is run under both ways of
 * checking containment, against links, parent steps, non-files and names swapped during the open.
 * open_regular_file has no root and is tested on its own. An OpenedFile is then read and asked for
 * its final path, which names the real file rather than the route taken to it.
 */
#include "base/contained_file.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <iterator>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace tessaline {
namespace {

// Reads from the offset to the end. A failure comes back as text starting with "error: ", so that
// a comparison with the expected content fails and shows the reason.
std::string content_of(const OpenedFile& file, std::uint64_t offset = 0) {
    auto content = file.read();
    if (!content) return "error: " + content.error();
    if (offset > 0 && !content->stream->seekg(static_cast<std::streamoff>(offset))) return "error: seek";
    return {std::istreambuf_iterator<char>(*content->stream), std::istreambuf_iterator<char>()};
}

// Each TEST_P below runs once for every BeneathCheck value listed in the instantiation, and both
// must give the same outcome.
class ContainedFile : public ::testing::TestWithParam<BeneathCheck> {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "sub");
        std::filesystem::create_directories(sandbox.path() / "outside");
        test::write_file(root() / "a.txt", "inside");
        test::write_file(root() / "sub" / "b.txt", "deeper");
        // This file lies next to the root, not in it, so "../outside/secret.txt" names a file that
        // exists and a refusal cannot be due to a missing target.
        test::write_file(sandbox.path() / "outside" / "secret.txt", "outside");
    }
    std::filesystem::path root() const { return sandbox.path() / "lesson"; }
    test::Sandbox sandbox;
};

TEST_P(ContainedFile, OpensWhatLiesInsideTheFolder) {
    struct Case {
        std::string relative;
        std::string content;
        std::filesystem::path below;
    };
    const Case cases[] = {
        {"a.txt", "inside", "a.txt"},
        {"sub/b.txt", "deeper", std::filesystem::path("sub") / "b.txt"},
    };
    for (const auto& c : cases) {
        auto opened = open_file_beneath(root(), c.relative, GetParam());
        ASSERT_TRUE(opened.ok()) << c.relative << ": " << opened.error();
        EXPECT_EQ(content_of(*opened), c.content);
        EXPECT_EQ(opened->below_root(), c.below);
        // final_path is compared in the system's own form, since the sandbox path may itself be
        // reached through links.
        EXPECT_EQ(opened->final_path(), test::final_path_form(root() / c.relative));
    }
    // A link that stays inside is followed.
    if (test::make_symlink("sub/b.txt", root() / "to-b.txt")) {
        auto opened = open_file_beneath(root(), "to-b.txt", GetParam());
        ASSERT_TRUE(opened.ok()) << opened.error();
        EXPECT_EQ(content_of(*opened), "deeper");
        // The path below the root is that of the link's target, not "to-b.txt".
        EXPECT_EQ(opened->below_root(), std::filesystem::path("sub") / "b.txt");
    }
}

TEST_P(ContainedFile, RefusesWhatLeadsOutOrIsNoFile) {
    // Some of these would end at a real file inside the root or at a folder: "./a.txt" is refused
    // for its form although a.txt opens, and "sub" because it is not a file.
    std::vector<std::filesystem::path> refused = {
        "../outside/secret.txt", "sub/../../outside/secret.txt", "./a.txt", sandbox.path() / "outside" / "secret.txt",
        "sub", "missing.txt", "",
    };
    if (test::make_symlink(sandbox.path() / "outside" / "secret.txt", root() / "absolute-link.txt")) {
        refused.push_back("absolute-link.txt");
        // Once one link could be made, a second must work too, so failure here is an error and not
        // a reason to leave the case out.
        ASSERT_TRUE(test::make_symlink("../outside/secret.txt", root() / "relative-link.txt"));
        refused.push_back("relative-link.txt");
    }
    if (test::make_folder_link(sandbox.path() / "outside", root() / "folder-link")) {
        refused.push_back(std::filesystem::path("folder-link") / "secret.txt");
    }
#ifndef _WIN32
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so the
    // refusal must come without such a wait.
    ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
    refused.push_back("pipe");
#endif
    for (const auto& relative : refused) {
        auto opened = open_file_beneath(root(), relative, GetParam());
        EXPECT_FALSE(opened.ok()) << relative << " gave " << (opened.ok() ? content_of(*opened) : "");
    }
    EXPECT_EQ(open_file_beneath(root(), "sub", GetParam()).error(), not_a_regular_file_text);
}

// A file swapped for a link to one outside, again and again: what is read is always the file.
TEST_P(ContainedFile, ASwapForALinkIsNeverReadThrough) {
    const auto secret = sandbox.path() / "outside" / "secret.txt";
    test::write_file(root() / "swapped", "public");
    // The exchange is tried only if the link could be made. It also leaves the two names swapped,
    // which does not matter, as the loop below goes on swapping them.
    if (!test::make_symlink(secret, root() / "link") || !test::exchange_names(root() / "swapped", root() / "link")) {
        GTEST_SKIP() << "this system cannot swap a file for a link in one step";
    }
    // These counts also steer the loop: it runs at least 400 rounds, then goes on until both
    // opened and refused reach 100, with 20000 rounds as the ceiling.
    int opened_count = 0;
    int refused = 0;
    int leaked = 0;
    {
        test::SwapLoop swaps(root() / "swapped", root() / "link");
        // A few hundred rounds, and on until each of the two has been met often.
        for (int round = 0; round < 20000 && (round < 400 || opened_count < 100 || refused < 100); ++round) {
            auto opened = open_file_beneath(root(), "swapped", GetParam());
            if (!opened) {
                // A refusal is a proper outcome here, as the name may be the link at that moment.
                ++refused;
                continue;
            }
            ++opened_count;
            if (content_of(*opened) != "public") ++leaked;
        }
    }
    EXPECT_EQ(leaked, 0) << "of " << opened_count;
    // Without a single successful open, a leak count of zero would prove nothing.
    EXPECT_GT(opened_count, 0);
}

INSTANTIATE_TEST_SUITE_P(Checks, ContainedFile,
                         ::testing::Values(BeneathCheck::resolve_beneath, BeneathCheck::descriptor_path),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, and they must differ from one another.
                             return info.param == BeneathCheck::resolve_beneath ? std::string("resolve_beneath")
                                                                                 : std::string("descriptor_path");
                         });

TEST(RegularFile, FinalPathAndRefusals) {
    test::Sandbox sandbox;
    std::filesystem::create_directories(sandbox.path() / "dir" / "sub");
    test::write_file(sandbox.path() / "dir" / "f.html", "0123456789");
    // A parent step is accepted here, where no root has to be kept, and the final path no longer
    // contains it.
    auto opened = open_regular_file(sandbox.path() / "dir" / "sub" / ".." / "f.html");
    ASSERT_TRUE(opened.ok()) << opened.error();
    EXPECT_EQ(opened->final_path(), test::final_path_form(sandbox.path() / "dir" / "f.html"));
    // Skips "0123", the first four of the ten bytes.
    EXPECT_EQ(content_of(*opened, 4), "456789");
    auto content = opened->read();
    ASSERT_TRUE(content.ok());
    EXPECT_EQ(content->size, 10u);
    // The file it opened, also after its name is taken away.
    std::filesystem::rename(sandbox.path() / "dir" / "f.html", sandbox.path() / "dir" / "moved.html");
    test::write_file(sandbox.path() / "dir" / "f.html", "another");
    // The full text also shows that a new read starts at the beginning, whatever earlier reads
    // consumed.
    EXPECT_EQ(content_of(*opened), "0123456789");

    EXPECT_EQ(open_regular_file(sandbox.path() / "dir").error(), not_a_regular_file_text);
    auto missing = open_regular_file(sandbox.path() / "missing.html");
    ASSERT_FALSE(missing.ok());
    // A missing file must stay distinguishable from something that exists but is not a regular
    // file.
    EXPECT_NE(missing.error(), not_a_regular_file_text);
#ifndef _WIN32
    ASSERT_EQ(::mkfifo((sandbox.path() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(open_regular_file(sandbox.path() / "pipe").error(), not_a_regular_file_text);
#endif
}

}  // namespace
}  // namespace tessaline
