#pragma once

#include "settings/hive.h"
#include "settings/registry.h"

#include "testutil.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

// Every test gets a registry of its own in a fresh temporary directory; the
// registry directory itself does not exist until something is written.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string RegistryDir() const { return FTree.Abs("registry"); }
    std::string HivePath(HKEY root) const;

    // The file's bytes, or nothing when it does not exist.
    std::optional<std::string> HiveText(HKEY root) const;
    void WriteHive(HKEY root, const std::string& text) const;
    settings::HiveKey ParsedHive(HKEY root) const;

    testutil::TempTree FTree;
};

std::optional<std::string> ReadFileBytes(const std::string& path);
