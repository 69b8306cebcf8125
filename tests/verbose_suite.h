// Including this turns verbose on for every test of the suite: its tests
// check the library's step details (point counts, stage timings, sizes),
// which are printed only when verbose.
#ifndef SORVEL_TESTS_VERBOSE_SUITE_H
#define SORVEL_TESTS_VERBOSE_SUITE_H

#include <gtest/gtest.h>

#include "util/Say.h"

class VerboseSuite : public testing::Environment {
public:
    void SetUp() override { setVerbose(true); }
    void TearDown() override { setVerbose(false); }
};

inline testing::Environment* const g_verboseSuite = testing::AddGlobalTestEnvironment(new VerboseSuite);

#endif  // SORVEL_TESTS_VERBOSE_SUITE_H
