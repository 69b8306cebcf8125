// A command's entry point run in the test's process, with what it printed.
#ifndef SORVEL_TESTS_COMMAND_RESULT_H
#define SORVEL_TESTS_COMMAND_RESULT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

struct CommandResult {
    int status;
    std::string out;
    std::string err;
};

// Runs `entry` with argv = {program, args...}, capturing both streams.
inline CommandResult runCommand(int (*entry)(int, const char* const*), const char* program,
                                std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    CommandResult result;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status = entry(static_cast<int>(argv.size()), argv.data());
    std::fflush(stdout);
    result.err = testing::internal::GetCapturedStderr();
    result.out = testing::internal::GetCapturedStdout();
    return result;
}

#endif  // SORVEL_TESTS_COMMAND_RESULT_H
