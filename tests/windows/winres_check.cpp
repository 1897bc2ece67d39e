// Reads back the version record and the icon that the Windows resource script
// put into this executable, the way Windows itself reads them. Run under Wine
// by run-wine-test.sh.
//
//   winres_check.exe <the icon file the script was configured with>

#include <windows.h>

#include "wincheck.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VIREON_EXPECTED_COMPANY
#error "VIREON_EXPECTED_COMPANY must be defined"
#endif

namespace {

using wincheck::check;

std::string narrow(const wchar_t* w)
{
    std::string s;
    for (; *w; ++w) s += *w < 128 ? char(*w) : '?';
    return s;
}

// One node of the version resource: wLength, wValueLength, wType, szKey,
// padding, Value, padding, Children.
struct Node {
    std::string key;
    WORD type = 0;
    // Counts UTF-16 units when type is 1 and bytes otherwise, so parseNode doubles it for text
    // before stepping over the value.
    WORD valueLength = 0;
    const BYTE* value = nullptr;
    std::vector<Node> children;
};

// Rounds up to a multiple of four: 38 becomes 41, and clearing the low two bits gives 40.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

// Reads one node and, by recursion, its children. Offsets count from the node's own start; as each
// child starts at a multiple of four, the padding agrees with padding counted from the record's
// start. In the root, the key VS_VERSION_INFO ends at 6 + 16 * 2 = 38, the value starts at 40, and
// 52 bytes of fixed data put the first child at 92.
Node parseNode(const BYTE* base, std::size_t available)
{
    Node node;
    WORD length = 0;
    std::memcpy(&length, base, 2);
    std::memcpy(&node.valueLength, base + 2, 2);
    std::memcpy(&node.type, base + 4, 2);
    // The lower limit also keeps the parent's loop moving: a child of length 0 would leave offset
    // unchanged and the walk would not end.
    if (length > available || length < 6) throw "bad node length";
    const wchar_t* key = reinterpret_cast<const wchar_t*>(base + 6);
    node.key = narrow(key);
    std::size_t offset = align4(6 + (std::wcslen(key) + 1) * 2);
    node.value = base + offset;
    const std::size_t valueBytes = node.type == 1 ? node.valueLength * 2u : node.valueLength;
    offset = align4(offset + valueBytes);
    while (offset < length) {
        Node child = parseNode(base + offset, length - offset);
        WORD childLength = 0;
        std::memcpy(&childLength, base + offset, 2);
        node.children.push_back(child);
        // A node's length leaves out the padding behind it, so the next sibling starts at the
        // rounded offset: 92 + 70 = 162 gives 164. After the last child this may pass length,
        // which ends the loop as well.
        offset = align4(offset + childLength);
    }
    return node;
}

std::vector<std::string> childKeys(const Node& n)
{
    std::vector<std::string> keys;
    for (const auto& c : n.children) keys.push_back(c.key);
    return keys;
}

std::string join(const std::vector<std::string>& v)
{
    std::string s;
    for (const auto& e : v) s += (s.empty() ? "" : ",") + e;
    return s;
}

// count carries the address of an int. Returning FALSE would end the enumeration after the first
// name.
BOOL CALLBACK countName(HMODULE, LPCSTR, LPSTR, LONG_PTR count)
{
    ++*reinterpret_cast<int*>(count);
    return TRUE;
}

// Reads the values through the version API first, then walks the raw resource, since a query by
// name cannot reveal extra keys.
void checkVersion()
{
    char self[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(self, &ignored);
    check(size > 0, "the executable has a version record");
    if (!size) return;
    // VerQueryValueA hands out pointers into this buffer, so it has to outlive them.
    std::vector<BYTE> info(size);
    check(GetFileVersionInfoA(self, 0, size, info.data()), "GetFileVersionInfo");

    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    check(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length) && length == sizeof *fixed,
          "fixed part present");
    if (fixed) {
        check(fixed->dwSignature == 0xFEEF04BD, "fixed part signature");
        // Each DWORD packs two parts, the higher one first: 0x00010000 is 1 and 0, and the zero LS
        // half gives the last two.
        check(fixed->dwFileVersionMS == 0x00010000 && fixed->dwFileVersionLS == 0, "file version 1,0,0,0");
        check(fixed->dwProductVersionMS == 0x00010000 && fixed->dwProductVersionLS == 0, "product version 1,0,0,0");
        check(fixed->dwFileFlags == 0, "no file flags");
        check(fixed->dwFileOS == 0x4, "file OS VOS__WINDOWS32");
        check(fixed->dwFileType == 0x1, "file type VFT_APP");
    }

    WORD* translation = nullptr;
    // Four bytes are one pair of language and code page. 1200 is 0x04B0, so the pair names the
    // string block 040904B0 queried below.
    check(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) &&
              length == 4 && translation[0] == 0x0409 && translation[1] == 1200,
          "one translation, 0x0409 / 1200");

    // The order matters: expectedKeys is filled from this table and later compared with the keys
    // as the record stores them.
    const struct {
        const char* key;
        const char* value;
    } strings[] = {
        {"CompanyName", VIREON_EXPECTED_COMPANY},
        {"ProductName", "Vireon 1.00"},
        {"FileVersion", "1.00"},
        {"ProductVersion", "1.00"},
        {"InternalName", "Vireon 1.00"},
        {"OriginalFilename", "Vireon 1.00.exe"},
    };
    std::vector<std::string> expectedKeys;
    for (const auto& s : strings) {
        expectedKeys.push_back(s.key);
        char* text = nullptr;
        const std::string path = std::string("\\StringFileInfo\\040904B0\\") + s.key;
        const bool found = VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&text), &length);
        // Testing found and text first keeps a missing key from building a std::string out of a
        // null pointer.
        check(found && text && std::string(text) == s.value,
              std::string(s.key) + " is \"" + s.value + "\" (got \"" + (found && text ? text : "(none)") + "\")");
    }

    // The order of the keys and that nothing else is there: walk the record.
    HRSRC res = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(16));
    check(res != nullptr, "RT_VERSION 1 present");
    if (!res) return;
    const BYTE* raw = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, res)));
    try {
        const Node root = parseNode(raw, SizeofResource(nullptr, res));
        check(root.key == "VS_VERSION_INFO", "root block VS_VERSION_INFO");
        check(join(childKeys(root)) == "StringFileInfo,VarFileInfo",
              "root holds StringFileInfo and VarFileInfo (got " + join(childKeys(root)) + ")");
        for (const auto& block : root.children) {
            if (block.key == "StringFileInfo") {
                check(join(childKeys(block)) == "040904B0",
                      "one string block 040904B0 (got " + join(childKeys(block)) + ")");
                if (!block.children.empty())
                    check(childKeys(block.children[0]) == expectedKeys,
                          "string keys in order: " + join(childKeys(block.children[0])));
            }
            if (block.key == "VarFileInfo")
                check(join(childKeys(block)) == "Translation", "VarFileInfo holds Translation only");
        }
    } catch (const char* error) {
        // A malformed record counts as one failure, and main still goes on to checkIcon.
        check(false, std::string("version record walk: ") + error);
    }
}

// Goes from the group directory to the image it names, then compares that image with the icon
// file. Resource type 14 is an icon group, 3 a single icon.
void checkIcon(const char* icoPath)
{
    int groups = 0, icons = 0;
    EnumResourceNamesA(nullptr, MAKEINTRESOURCEA(14), countName, reinterpret_cast<LONG_PTR>(&groups));
    EnumResourceNamesA(nullptr, MAKEINTRESOURCEA(3), countName, reinterpret_cast<LONG_PTR>(&icons));
    check(groups == 1 && icons == 1, "one icon group and one icon");

    HRSRC groupRes = FindResourceA(nullptr, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(14));
    // A 6-byte header and one 14-byte entry make 20.
    check(groupRes && SizeofResource(nullptr, groupRes) == 20, "icon group 1: a directory with one entry");
    if (!groupRes) return;
    const BYTE* g = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, groupRes)));
    auto word = [](const BYTE* p) { return WORD(p[0] | p[1] << 8); };
    // The last byte is widened before the shift, as 24 places would move its top bit into the sign
    // of an int.
    auto dword = [](const BYTE* p) { return DWORD(p[0] | p[1] << 8 | p[2] << 16 | DWORD(p[3]) << 24); };
    check(word(g) == 0 && word(g + 2) == 1 && word(g + 4) == 1, "group directory: icon type, one entry");
    const BYTE* e = g + 6;
    check(e[0] == 150 && e[1] == 150 && e[2] == 0 && e[3] == 0, "group entry 150 x 150, no palette");
    check(word(e + 4) == 1 && word(e + 6) == 24, "group entry 1 plane, 24 bits");
    // 40 bytes of header, 150 rows of 450 colour bytes padded to 452, and 150 mask rows of 19
    // bytes padded to 20: 40 + 67,800 + 3,000 = 70,840.
    check(dword(e + 8) == 70840, "group entry 70,840 bytes");
    check(word(e + 12) == 30001, "group entry names icon 30001");

    HRSRC iconRes = FindResourceA(nullptr, MAKEINTRESOURCEA(30001), MAKEINTRESOURCEA(3));
    check(iconRes && SizeofResource(nullptr, iconRes) == 70840, "icon 30001 holds 70,840 bytes");
    if (!iconRes) return;
    const BYTE* image = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, iconRes)));
    BITMAPINFOHEADER header;
    std::memcpy(&header, image, sizeof header);
    // The height counts the colour rows and the mask rows together, hence 300 for an icon 150
    // high.
    check(header.biSize == 40 && header.biWidth == 150 && header.biHeight == 300 && header.biPlanes == 1 &&
              header.biBitCount == 24 && header.biCompression == BI_RGB,
          "icon image: BITMAPINFOHEADER 150 x (2 x 150), 24 bits, uncompressed");
    bool maskEmpty = true;
    // Starts behind the header and colour rows, at byte 67,840, and covers the 3,000 mask bytes.
    for (int i = 40 + 150 * 452; i < 70840; ++i) maskEmpty = maskEmpty && image[i] == 0;
    check(maskEmpty, "icon image: empty AND mask (fully opaque)");

    std::ifstream in(icoPath, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // In the file a 6-byte header and one 16-byte entry, 22 bytes, precede the image. The size
    // test comes first, so an unreadable file, which gives an empty vector, fails without reaching
    // memcmp.
    check(file.size() == 22 + 70840 && std::memcmp(file.data() + 22, image, 70840) == 0,
          "icon image is the committed icon file's image");

    // Windows itself accepts it as an icon of that size.
    HICON icon = CreateIconFromResourceEx(const_cast<BYTE*>(image), 70840, TRUE, 0x00030000, 150, 150, 0);
    check(icon != nullptr, "CreateIconFromResourceEx accepts the image");
    if (icon) {
        ICONINFO iconInfo{};
        BITMAP bitmap{};
        if (GetIconInfo(icon, &iconInfo) &&
            GetObjectA(iconInfo.hbmColor ? iconInfo.hbmColor : iconInfo.hbmMask, sizeof bitmap, &bitmap))
            check(bitmap.bmWidth == 150, "the created icon is 150 pixels wide");
        DestroyIcon(icon);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: winres_check <icon file>\n");
        return 2;
    }
    checkVersion();
    checkIcon(argv[1]);
    return wincheck::finish();
}
