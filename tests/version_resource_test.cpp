// Version resource test (Windows builds only): reads the file properties back
// from the built wiki_filter.exe, the way Explorer does (the Translation
// entry names the string block to read), and checks each against the values
// CMake gave the build. Run in the program's folder; WIKI_FILTER_EXE_NAME is
// the file name.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wiki_filter {
namespace {

// The whole version information block of `path`; empty when it has none.
std::vector<unsigned char> read_version_info(const std::wstring& path) {
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    std::vector<unsigned char> info(size);
    if (size == 0 || !GetFileVersionInfoW(path.c_str(), 0, size, info.data())) {
        info.clear();
    }
    return info;
}

std::wstring widen(const std::string& ascii) {
    return std::wstring(ascii.begin(), ascii.end());
}

// The value of one string field, as UTF-8; "(missing)" when absent.
std::string string_field(std::vector<unsigned char>& info, const std::wstring& block, const std::string& name) {
    std::wstring key = L"\\StringFileInfo\\" + block + L"\\" + widen(name);
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) || value == nullptr) {
        return "(missing)";
    }
    int bytes = WideCharToMultiByte(CP_UTF8, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes > 0 ? bytes - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, value, -1, utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

TEST(VersionResource, CarriesTheProjectVersion) {
    std::vector<unsigned char> info = read_version_info(widen(WIKI_FILTER_EXE_NAME));
    ASSERT_FALSE(info.empty()) << "no version resource in " << WIKI_FILTER_EXE_NAME << " (error " << GetLastError()
                               << ")";

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    const DWORD want_high = MAKELONG(WIKI_FILTER_VERSION_MINOR, WIKI_FILTER_VERSION_MAJOR);
    const DWORD want_low = MAKELONG(0, WIKI_FILTER_VERSION_PATCH);
    EXPECT_EQ(fixed->dwFileVersionMS, want_high);
    EXPECT_EQ(fixed->dwFileVersionLS, want_low);
    EXPECT_EQ(fixed->dwProductVersionMS, want_high);
    EXPECT_EQ(fixed->dwProductVersionLS, want_low);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

    WORD* translation = nullptr;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length));
    ASSERT_GE(length, 2 * sizeof(WORD));
    wchar_t block[9];
    std::swprintf(block, std::size(block), L"%04x%04x", translation[0], translation[1]);

    struct Field {
        const char* name;
        std::string want;
    };
    const Field fields[] = {
        {"FileDescription", "wiki_filter: " WIKI_FILTER_SUMMARY},
        {"FileVersion", WIKI_FILTER_VERSION},
        {"ProductName", "wiki_filter"},
        {"ProductVersion", WIKI_FILTER_VERSION},
        {"LegalCopyright", WIKI_FILTER_COPYRIGHT},
        {"OriginalFilename", WIKI_FILTER_EXE_NAME},
    };
    for (const Field& field : fields) {
        SCOPED_TRACE(field.name);
        EXPECT_EQ(string_field(info, block, field.name), field.want);
    }
}

}  // namespace
}  // namespace wiki_filter
