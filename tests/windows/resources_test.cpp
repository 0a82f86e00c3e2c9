// Reads the built program's resources back through Windows's own functions, as Explorer, the
// file's Properties and the loader do: the version information, the manifest and the icons.
#include <windows.h>

#include <shlwapi.h>
#include <xmllite.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/base.h"

namespace {

// The version functions, the data-file load and the activation context all take this one path, so
// the tests below examine the same file.
const wchar_t* program() {
  return KESTRUNE_CONTROL_EXE_W;
}

std::wstring wide(const std::string& s) {
  return std::wstring(s.begin(), s.end());  // ASCII texts only
}

// A character outside ASCII becomes '?', so unexpected text makes a comparison with an ASCII value
// fail visibly and still prints in the test's message.
std::string narrow(const std::wstring& w) {
  std::string s;
  for (wchar_t c : w) s += c < 0x80 ? static_cast<char>(c) : '?';
  return s;
}

// The trailing number of the build stamp ("kestrune-b02" -> 2).
unsigned stamp_number() {
  std::string stamp = kestrune::BUILD_STAMP;
  // In "kestrune-b02" the last non-digit is the 'b' at index 9, so the digits start at index 10:
  // "02", read in base 10 as 2. A stamp made of digits only gives npos and is taken whole.
  std::size_t i = stamp.find_last_not_of("0123456789");
  std::string digits = stamp.substr(i == std::string::npos ? 0 : i + 1);
  // std::stoul throws on an empty string, so a stamp that ends without digits counts as 0.
  return digits.empty() ? 0u : static_cast<unsigned>(std::stoul(digits));
}

// The program loaded as a data file: its resources only, no code run.
struct Image {
  // Null when the load fails, so each test asserts on it before asking for a resource. The object
  // owns this handle and frees it in the destructor; a copy of an Image would free it a second
  // time.
  HMODULE module =
      LoadLibraryExW(program(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Image() {
    if (module) FreeLibrary(module);
  }
  // Returns a copy of the resource's bytes, which stays valid after the module is unloaded, or an
  // empty vector when the resource is not found. The locked pointer belongs to the module and
  // needs no release.
  std::vector<unsigned char> resource(const wchar_t* type, const wchar_t* name) const {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    auto* data = static_cast<const unsigned char*>(LockResource(loaded));
    DWORD size = SizeofResource(module, found);
    if (!data) return {};
    return {data, data + size};
  }
};

TEST(Resources, VersionInformationNamesTheProductAndTheBuild) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(program(), &ignored);
  ASSERT_GT(size, 0u) << "no version resource, error " << GetLastError();
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(program(), 0, size, info.data()));

  // VerQueryValueW hands out pointers into info rather than copies, so info must stay alive and
  // unchanged while fixed, translation and text are in use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each DWORD packs two 16-bit numbers, the first in the high half. Version 1.2.3 with stamp
  // number 4 gives ms 0x00010002 and ls 0x00030004. The low part of each must stay below 65536, or
  // it would spill into the number above it.
  const DWORD ms = (KESTRUNE_VERSION_MAJOR << 16) | KESTRUNE_VERSION_MINOR;
  const DWORD ls = (KESTRUNE_VERSION_PATCH << 16) | stamp_number();
  EXPECT_EQ(fixed->dwFileVersionMS, ms);
  EXPECT_EQ(fixed->dwFileVersionLS, ls);
  EXPECT_EQ(fixed->dwProductVersionMS, ms);
  EXPECT_EQ(fixed->dwProductVersionLS, ls);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));
  // The mask tells which flag bits are meaningful; bits outside it are ignored here.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);  // not a debug or pre-release file

  // The language the strings are under: US English, Unicode.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  // The length is in bytes here: one pair of WORDs, the language and then the code page.
  ASSERT_GE(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);

  const std::string version =
      std::string(KESTRUNE_PROJECT_VERSION) + " (" + kestrune::BUILD_STAMP + ")";
  const std::map<std::string, std::string> expected = {
      {"CompanyName", "Kestrune"},
      {"FileDescription", "Kestrune Server control app"},
      {"ProductName", "Kestrune Server"},
      {"FileVersion", version},
      {"ProductVersion", version},
      {"OriginalFilename", "kestrune-control.exe"},
      {"LegalCopyright", "Copyright (C) 2026 Kestrune"},
  };
  for (const auto& [name, value] : expected) {
    // The block name is the translation pair checked above, written in hexadecimal: 0409 for the
    // language and 04B0, which is 1200, for the code page. The two must change together, or the
    // strings are not found.
    std::wstring key = L"\\StringFileInfo\\040904B0\\" + wide(name);
    wchar_t* text = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&text), &len))
        << name << " is missing";
    // For strings the length counts characters including the terminating null, so "Kestrune"
    // reports 9 and 8 are kept. The test for 0 keeps the unsigned subtraction from wrapping
    // around.
    EXPECT_EQ(narrow(std::wstring(text, len > 0 ? len - 1 : 0)), value) << name;
  }
}

// One element of the manifest: its namespace, its attributes and its text.
struct Element {
  std::string ns;
  // The local name, without a namespace prefix; the namespace is held apart in ns.
  std::string name;
  // Keyed by local name only, so of two attributes that differ just in their prefix the later one
  // wins.
  std::map<std::string, std::string> attributes;
  std::string text;
};

using CreateReader = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// Reads the whole document into out; returns what is wrong with it, empty when well-formed.
std::string parse_xml(const std::vector<unsigned char>& bytes, std::vector<Element>& out) {
  // Loaded at run time, so a system without the DLL gives a readable test failure instead of a
  // test program that cannot start.
  HMODULE dll = LoadLibraryW(L"xmllite.dll");
  if (!dll) return "no xmllite.dll";
  auto create = reinterpret_cast<CreateReader>(
      reinterpret_cast<void*>(GetProcAddress(dll, "CreateXmlReader")));
  if (!create) return "no CreateXmlReader";
  IXmlReader* reader = nullptr;
  if (FAILED(create(__uuidof(IXmlReader), reinterpret_cast<void**>(&reader), nullptr)))
    return "CreateXmlReader failed";
  IStream* stream = SHCreateMemStream(bytes.data(), static_cast<UINT>(bytes.size()));
  std::string error;
  // A document type definition makes Read fail, so a manifest that contains one is reported as an
  // error.
  reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit);
  if (FAILED(reader->SetInput(stream))) error = "SetInput failed";
  // Indexes are kept instead of pointers because out may move its elements when it grows.
  std::vector<std::size_t> open;  // indexes into out of the elements not yet closed
  auto str = [](const wchar_t* w, UINT n) { return narrow(std::wstring(w, n)); };
  XmlNodeType type;
  HRESULT hr = S_OK;
  // Read gives S_OK for each node, S_FALSE at the end of the input and a failure code on bad XML.
  // When SetInput has failed, the loop is skipped and the first error is kept.
  while (error.empty() && (hr = reader->Read(&type)) == S_OK) {
    const wchar_t* w = nullptr;
    UINT n = 0;
    if (type == XmlNodeType_Element) {
      Element e;
      reader->GetLocalName(&w, &n);
      e.name = str(w, n);
      reader->GetNamespaceUri(&w, &n);
      e.ns = str(w, n);
      // Asked while the reader still stands on the element, before it moves on to the attributes.
      bool empty = reader->IsEmptyElement();
      for (HRESULT a = reader->MoveToFirstAttribute(); a == S_OK;
           a = reader->MoveToNextAttribute()) {
        reader->GetLocalName(&w, &n);
        std::string key = str(w, n);
        reader->GetValue(&w, &n);
        e.attributes[key] = str(w, n);
      }
      out.push_back(e);
      // An element written as <a/> gets no end node. If it were pushed, it would stay open,
      // collect text that belongs to its parent and end in "unclosed elements".
      if (!empty) open.push_back(out.size() - 1);
    } else if (type == XmlNodeType_Text && !open.empty()) {
      reader->GetValue(&w, &n);
      // Text belongs to the innermost open element. It is appended because a comment can split it:
      // <a>x<!-- c -->y</a> gives "xy".
      out[open.back()].text += str(w, n);
    } else if (type == XmlNodeType_EndElement && !open.empty()) {
      open.pop_back();
    }
  }
  // S_FALSE is itself a success code, so FAILED could not tell a finished document from one that
  // stopped early; the comparison has to be exact.
  if (error.empty() && hr != S_FALSE) error = "not well-formed, HRESULT " + std::to_string(hr);
  if (error.empty() && !open.empty()) error = "unclosed elements";
  if (stream) stream->Release();
  reader->Release();
  return error;
}

TEST(Resources, ManifestAsksNoElevationAndDeclaresWindows10DpiAndCommonControls) {
  Image image;
  ASSERT_TRUE(image.module) << "error " << GetLastError();
  std::vector<unsigned char> manifest =
      image.resource(RT_MANIFEST, CREATEPROCESS_MANIFEST_RESOURCE_ID);
  ASSERT_FALSE(manifest.empty()) << "no manifest resource 1";

  std::vector<Element> elements;
  ASSERT_EQ(parse_xml(manifest, elements), "");
  // Matches the local name in whatever namespace and at whatever depth, and returns copies in
  // document order. Where the namespace matters, the caller checks ns itself.
  auto all = [&](const std::string& name) {
    std::vector<Element> found;
    for (const Element& e : elements)
      if (e.name == name) found.push_back(e);
    return found;
  };
  ASSERT_FALSE(elements.empty());
  EXPECT_EQ(elements.front().name, "assembly");
  EXPECT_EQ(elements.front().ns, "urn:schemas-microsoft-com:asm.v1");

  auto level = all("requestedExecutionLevel");
  ASSERT_EQ(level.size(), 1u);
  // The subscript yields an empty string for a missing attribute, so its absence shows up as a
  // failed comparison.
  EXPECT_EQ(level[0].attributes["level"], "asInvoker");
  EXPECT_EQ(level[0].attributes["uiAccess"], "false");

  std::set<std::string> os;
  for (const Element& e : all("supportedOS")) os.insert(e.attributes.at("Id"));
  // The whole set is compared, so a further supported system in the manifest fails the test just
  // as a missing one does.
  EXPECT_EQ(os, std::set<std::string>{"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"});

  auto dpi = all("dpiAwareness");
  ASSERT_EQ(dpi.size(), 1u);
  EXPECT_EQ(dpi[0].ns, "http://schemas.microsoft.com/SMI/2016/WindowsSettings");
  EXPECT_EQ(dpi[0].text, "PerMonitorV2");

  bool common_controls = false;
  for (const Element& e : all("assemblyIdentity")) {
    // Other identities may stand in the manifest, so those with another name or none are passed
    // over, and at() is reached only when the attribute exists.
    if (e.attributes.count("name") &&
        e.attributes.at("name") == "Microsoft.Windows.Common-Controls") {
      common_controls = true;
      EXPECT_EQ(e.attributes.at("version"), "6.0.0.0");
      EXPECT_EQ(e.attributes.at("publicKeyToken"), "6595b64144ccf1df");
    }
  }
  EXPECT_TRUE(common_controls) << "no Common Controls 6 dependency";
  // The ANSI code page stays the system's.
  EXPECT_TRUE(all("activeCodePage").empty());

  // The loader's own reading of it: an activation context made from the resource.
  ACTCTXW ctx = {};
  // Well-formed XML can still be refused by the loader, which the parsing above would not notice.
  // Failure is INVALID_HANDLE_VALUE here, not null.
  ctx.cbSize = sizeof(ctx);
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = program();
  ctx.lpResourceName = CREATEPROCESS_MANIFEST_RESOURCE_ID;
  HANDLE handle = CreateActCtxW(&ctx);
  EXPECT_NE(handle, INVALID_HANDLE_VALUE) << "error " << GetLastError();
  if (handle != INVALID_HANDLE_VALUE) ReleaseActCtx(handle);
}

#pragma pack(push, 2)
// One record of the icon directory as stored in the resource: 4 + 4 + 4 + 2 = 14 bytes. Without
// the 2-byte packing the compiler would pad it to 16, and the size check and the offset of each
// record after the first would be wrong.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

struct Pixels {
  // Stays 0 when the icon could not be decoded or drawn, which the caller's comparison with the
  // requested size catches.
  int size = 0;
  std::vector<std::uint32_t> argb;  // top-down rows
};

// An icon as Windows decodes it, drawn at its own size.
Pixels render(const std::vector<unsigned char>& data, int size) {
  Pixels p;
  HICON icon =
      CreateIconFromResourceEx(const_cast<PBYTE>(data.data()), static_cast<DWORD>(data.size()),
                               TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
  if (!icon) return p;
  HDC dc = CreateCompatibleDC(nullptr);
  BITMAPINFO bi = {};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = size;
  // A negative height makes the bitmap top-down, so row 0 is the top row and a pixel is found at y
  // * size + x.
  bi.bmiHeader.biHeight = -size;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (bitmap && bits) {
    HGDIOBJ old = SelectObject(dc, bitmap);
    // White counts as neither letter nor dot in the colour tests below, so transparent areas drop
    // out of the count.
    std::memset(bits, 0xFF, static_cast<std::size_t>(size) * size * 4);  // on white
    if (DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL)) {
      p.size = size;
      auto* px = static_cast<const std::uint32_t*>(bits);
      // Copied out now, because deleting the bitmap frees the memory that bits points to.
      p.argb.assign(px, px + static_cast<std::size_t>(size) * size);
    }
    // A bitmap cannot be deleted while it is selected into a device context, so the old one goes
    // back first.
    SelectObject(dc, old);
    DeleteObject(bitmap);
  }
  DeleteDC(dc);
  DestroyIcon(icon);
  return p;
}

TEST(Resources, IconAtEverySizeExplorerAndTheTaskbarAskForWithTheDotApartFromTheK) {
  Image image;
  ASSERT_TRUE(image.module) << "error " << GetLastError();
  std::vector<unsigned char> group = image.resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  WORD count = 0;
  // The directory opens with three WORDs, the count being the third, at offset 4. With 8 images
  // the resource must be exactly 6 + 8 * 14 = 118 bytes.
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(group.size(), 6u + count * sizeof(GroupEntry));

  std::map<int, GroupEntry> by_size;
  for (WORD i = 0; i < count; ++i) {
    GroupEntry e;
    // Copied rather than cast, so the record's alignment inside the byte vector does not matter.
    std::memcpy(&e, group.data() + 6 + i * sizeof(GroupEntry), sizeof e);
    // The width is a single byte, which cannot hold 256; that size is stored as 0.
    int size = e.width == 0 ? 256 : e.width;
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.bits, 32) << size;
    by_size[size] = e;
  }
  const std::vector<int> sizes = {16, 20, 24, 32, 40, 48, 64, 256};
  std::vector<int> found;
  for (const auto& [size, e] : by_size) found.push_back(size);
  // The map iterates in ascending order, so found compares directly with the sorted list. Passing
  // this also means the by_size lookups below never insert an empty entry.
  ASSERT_EQ(found, sizes);

  for (int size : sizes) {
    SCOPED_TRACE("size " + std::to_string(size));
    const GroupEntry& e = by_size[size];
    // The image Windows picks for this size is the one drawn for it, not a scaled one.
    int picked = LookupIconIdFromDirectoryEx(group.data(), TRUE, size, size, LR_DEFAULTCOLOR);
    EXPECT_EQ(picked, e.id);
    std::vector<unsigned char> data = image.resource(RT_ICON, MAKEINTRESOURCEW(e.id));
    ASSERT_EQ(data.size(), e.bytes);
    // The image's own header says the same size.
    if (data.size() > 24 && std::memcmp(data.data(), "\x89PNG", 4) == 0) {
      // A PNG has an 8-byte signature, then the IHDR chunk's 4-byte length and 4-byte type, so the
      // width is at 16 and the height at 20, high byte first: 00 00 01 00 is 256. The check for
      // more than 24 bytes keeps these reads inside the data.
      auto be32 = [&](std::size_t at) {
        return (data[at] << 24) | (data[at + 1] << 16) | (data[at + 2] << 8) | data[at + 3];
      };
      EXPECT_EQ(be32(16), size);
      EXPECT_EQ(be32(20), size);
    } else {
      ASSERT_GE(data.size(), sizeof(BITMAPINFOHEADER));
      BITMAPINFOHEADER h;
      std::memcpy(&h, data.data(), sizeof h);
      EXPECT_EQ(h.biWidth, size);
      EXPECT_EQ(h.biHeight, 2 * size);  // the colour image and its mask
      EXPECT_EQ(h.biBitCount, 32);
    }

    Pixels p = render(data, size);
    ASSERT_EQ(p.size, size) << "Windows cannot draw it";
    // Letter pixels are mostly blue, dot pixels mostly green; no dot pixel may touch a letter
    // pixel, so that the dot does not merge into the K.
    auto at = [&](int x, int y) { return p.argb[static_cast<std::size_t>(y) * size + x]; };
    auto red = [](std::uint32_t c) { return static_cast<int>((c >> 16) & 0xFF); };
    auto green = [](std::uint32_t c) { return static_cast<int>((c >> 8) & 0xFF); };
    auto blue = [](std::uint32_t c) { return static_cast<int>(c & 0xFF); };
    // Red 60, green 120, blue 240 is a letter pixel: 240 is above 150 and above 120 + 40, and 60
    // is below 150. A letter needs blue above green and a dot green above blue, so no pixel is
    // both.
    auto letter = [&](std::uint32_t c) {
      return blue(c) > 150 && blue(c) > green(c) + 40 && red(c) < 150;
    };
    auto dot = [&](std::uint32_t c) {
      return green(c) > 110 && green(c) > blue(c) + 20 && red(c) < 110;
    };
    int letters = 0, dots = 0, touching = 0;
    for (int y = 0; y < size; ++y) {
      for (int x = 0; x < size; ++x) {
        letters += letter(at(x, y));
        if (!dot(at(x, y))) continue;
        ++dots;
        // Looks at the 3 by 3 block around the dot pixel, diagonals included. The pixel itself is
        // in the block but cannot count, and neighbours beyond the icon's edge are skipped.
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            int nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < size && ny < size && letter(at(nx, ny))) ++touching;
          }
      }
    }
    // These two minimums keep the touching check from passing only because no pixel was
    // recognised. At size 16 the letter needs more than 256 / 20 = 12 pixels.
    EXPECT_GT(letters, size * size / 20);
    EXPECT_GT(dots, 0);
    EXPECT_EQ(touching, 0);
  }
}

}  // namespace
