// The version resource of both DLLs, read back as Windows shows it in a
// file's properties: the fixed numbers and the version strings carry the
// project's version, and the file type is a DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "support/program_directory_win32.h"

namespace {

using vmheap::test::program_directory;

// Looks in one string table only, the one under this language and code page key; a string missing
// there comes back as "(none)", which then shows up in the failed comparison. The value found
// points into `info`, so it is copied out.
std::string version_string(const std::vector<char>& info, const char* key) {
    void* value = nullptr;
    UINT length = 0;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
    if (!VerQueryValueA(info.data(), path.c_str(), &value, &length) || length == 0) return "(none)";
    return std::string(static_cast<const char*>(value));  // zero-terminated
}

class VersionTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VersionTest, ResourceCarriesTheProjectVersion) {
    const std::string path = program_directory() + "\\" + GetParam();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path.c_str(), &ignored);
    ASSERT_NE(size, 0u) << path << " has no version resource, error " << GetLastError();
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path.c_str(), 0, size, info.data()));

    // Set by VerQueryValueA to point into `info`, so it is valid only as long as that buffer is.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    // Each DWORD packs two 16-bit parts, the higher one first: version 1.2.3 is stored as
    // 0x00010002 and 0x00030000, and gives "1.2.3" here.
    const std::string numbers = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(numbers, VMHEAP_VERSION);
    // The project version compared above has three parts, so the fourth must stay zero.
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 0);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

    EXPECT_EQ(version_string(info, "FileVersion"), VMHEAP_VERSION);
    EXPECT_EQ(version_string(info, "ProductVersion"), VMHEAP_VERSION);
    EXPECT_EQ(version_string(info, "ProductName"), "vmheap");
    // Tells the two DLLs apart: one built with the other's resource would pass the checks above
    // but fail here.
    EXPECT_EQ(version_string(info, "OriginalFilename"), GetParam());
}

INSTANTIATE_TEST_SUITE_P(BothDlls, VersionTest, ::testing::Values("vmheap.dll", "logsink.dll"));

}  // namespace
