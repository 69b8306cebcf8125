/*
 * Tests opening files for reading: which kinds of path are accepted, what is reported for the
 * others, how reads at an offset end, and how the descriptor passes to a C stream. The fixture
 * gives each test its own temporary directory, where the files are made before a ReadableFile is
 * constructed on them.
 */
#include "util/ReadableFile.h"

#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

void writeText(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the content is complete when
    // the caller opens the file.
    std::ofstream(path, std::ios::binary) << text;
}

class ReadableFileTest : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(ReadableFileTest, OnlyARegularFileIsOpenAndEachOtherSaysWhy)
{
    writeText(dir.file("plain.txt"), "content");
    const std::string fifo = dir.file("pipe");
    // Nothing ever writes to this pipe, so an ordinary blocking open for reading would hang the
    // test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        ReadableFile::Problem problem;
        std::string why;
    };
    const Case cases[] = {
        {dir.file("plain.txt"), ReadableFile::Problem::None, ""},
        {dir.file("missing.txt"), ReadableFile::Problem::CannotOpen, "No such file or directory"},
        {dir.str(), ReadableFile::Problem::Directory, "it is a directory"},
        // Opened without waiting for a writer, and refused.
        {fifo, ReadableFile::Problem::NotRegular, "it is not a regular file"},
        {"/dev/null", ReadableFile::Problem::NotRegular, "it is not a regular file"},
    };
    for (const Case& c : cases) {
        const ReadableFile file(c.path);
        EXPECT_EQ(file.problem(), c.problem) << c.path;
        EXPECT_EQ(file.ok(), c.problem == ReadableFile::Problem::None) << c.path;
        EXPECT_EQ(file.why(), c.why) << c.path;
        // An error number is kept only when opening itself failed. A directory, pipe or device is
        // refused for its kind and leaves it at zero.
        EXPECT_EQ(file.error() != 0, c.problem == ReadableFile::Problem::CannotOpen) << c.path;
    }
}

TEST_F(ReadableFileTest, ReadsAtAnOffsetUpToTheEnd)
{
    writeText(dir.file("plain.txt"), "0123456789");
    const ReadableFile file(dir.file("plain.txt"));
    ASSERT_TRUE(file.ok());
    EXPECT_EQ(file.size(), 10);
    char buffer[8] = {};
    ASSERT_EQ(file.readAt(3, 4, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "3456");
    // Eight bytes are asked for from offset 6 of 10, and the four that remain are returned.
    EXPECT_EQ(file.readAt(6, 8, buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "6789");
    // An offset past the end counts as nothing left to read, not as an error.
    EXPECT_EQ(file.readAt(20, 8, buffer), 0u);
}

TEST_F(ReadableFileTest, AStreamTakesTheDescriptorOver)
{
    writeText(dir.file("plain.txt"), "first line\n");
    std::FILE* stream = nullptr;
    {
        ReadableFile file(dir.file("plain.txt"));
        stream = file.releaseToStream("r");
        ASSERT_NE(stream, nullptr);
    }
    // Still open after the ReadableFile is gone.
    char line[32] = {};
    ASSERT_NE(std::fgets(line, sizeof line, stream), nullptr);
    EXPECT_STREQ(line, "first line\n");
    // The stream now owns the descriptor, and closing it is up to the caller.
    EXPECT_EQ(std::fclose(stream), 0);
}

}  // namespace
