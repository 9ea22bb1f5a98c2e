/*
 * Builds the files that the inventory tests scan: small Mach-O executables carrying a
 * code-signature superblob, application bundles with an Info.plist, shell scripts registered as
 * tools, and a temporary macOS-like root and home. machOProgram turns the Signing options into a
 * code directory, optionally adds entitlements and a detached CMS signature over that code
 * directory, and appends the result after a 64-byte header. makeApp and writeProgram write such a
 * program to disk as an executable. While a MacFixture is alive, the places lookups and the tool
 * table point into its temporary folder; its destructor clears both overrides and resets the tool
 * table.
 */
#include "tests/Inventory/MacFixture.h"

#include <sys/stat.h>

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "platform/Places.h"
#include "platform/ToolTable.h"

namespace velmora::test {

namespace {

// Writes the four bytes most significant first, as every signature structure and the fat header
// need; putLE serves the little-endian Mach-O header.
void putBE(std::string& s, uint32_t v) {
    for (int i = 3; i >= 0; --i) s.push_back(char((v >> (i * 8)) & 0xff));
}
void putLE(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (i * 8)) & 0xff));
}

// A fresh P-256 key and a self-signed certificate with serial 1, valid for one hour from creation,
// whose issuer is its own subject; the destructor frees both, so the raw pointers are only usable
// while the object lives.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    explicit Identity(const std::string& cn) {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Fixture"), -1, -1,
                                   0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A detached CMS signature over `content` with the extra certificates first, then the signer's.
std::string cmsSignature(const std::string& content, const Signing& s) {
    // The extra identities stay in this vector until the function returns because the stack only
    // borrows their certificates; sk_X509_free at the end releases the stack, not the
    // certificates.
    std::vector<std::unique_ptr<Identity>> extras;
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (auto& cn : s.extraCertificates) {
        extras.push_back(std::make_unique<Identity>(cn));
        sk_X509_push(certs, extras.back()->cert);
    }
    // Dereferences commonName unchecked, so this must only be called when a common name is set;
    // the caller substitutes an empty blob for ad-hoc signing.
    Identity signer(*s.commonName);
    int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_PARTIAL;
    // PKCS7_PARTIAL delays completion so the signer can be added after the extra certificates,
    // which therefore come first; PKCS7_final then reads the content from the memory BIO and,
    // being detached, leaves it out of the output.
    PKCS7* p7 = PKCS7_sign(nullptr, nullptr, certs, nullptr, flags);
    PKCS7_sign_add_signer(p7, signer.cert, signer.key, EVP_sha256(), 0);
    BIO* data = BIO_new_mem_buf(content.data(), int(content.size()));
    PKCS7_final(p7, data, flags);
    BIO_free(data);
    unsigned char* der = nullptr;
    // i2d_PKCS7 allocates the DER buffer itself, so the bytes are copied into the string before
    // OPENSSL_free releases it.
    int len = i2d_PKCS7(p7, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(len));
    OPENSSL_free(der);
    PKCS7_free(p7);
    sk_X509_free(certs);
    return out;
}

// A blob is its magic, then its total length including these 8 header bytes, both big-endian; an
// empty payload gives an 8-byte blob, which is what the ad-hoc signature slot holds.
std::string blob(uint32_t magic, const std::string& payload) {
    std::string b;
    putBE(b, magic);
    putBE(b, uint32_t(8 + payload.size()));
    return b + payload;
}

std::string signatureBlob(const Signing& s) {
    // Code directory: the fixed header up to the team offset, then the two strings.
    std::string ident = s.identifier.value_or("");
    // The identifier string is written even when absent (then only its terminating zero) and
    // starts at offset 52, the size of the thirteen 4-byte header fields written below. Example:
    // identifier "com.a" makes strings "com.a\0" of 6 bytes, so a team identifier starts at 58.
    std::string strings = ident + '\0';
    uint32_t teamOffset = 0;
    if (s.teamIdentifier) {
        teamOffset = uint32_t(52 + strings.size());
        strings += *s.teamIdentifier + '\0';
    }
    std::string cd;
    putBE(cd, 0xfade0c02);
    // Length and hash offset are the same value because no hash slots follow the strings.
    putBE(cd, uint32_t(52 + strings.size()));
    putBE(cd, 0x20200);                       // version
    putBE(cd, s.commonName ? 0 : 2);          // flags: ad-hoc without a certificate
    putBE(cd, uint32_t(52 + strings.size())); // hash offset
    putBE(cd, s.identifier ? 52 : 0);         // identifier offset
    putBE(cd, 0);                             // special slots
    putBE(cd, 0);                             // code slots
    putBE(cd, 64);                            // code limit
    cd += std::string("\x20\x02\x00\x0c", 4); // hash size, type, platform, page size
    putBE(cd, 0);                             // spare
    putBE(cd, 0);                             // scatter offset
    putBE(cd, teamOffset);
    cd += strings;

    std::vector<std::pair<uint32_t, std::string>> blobs{{0, cd}};
    if (s.entitlements) blobs.push_back({5, blob(0xfade7171, plist::serialize(*s.entitlements, plist::Format::xml))});
    // The signature slot is always present; without a common name it is an empty blob. The CMS
    // covers the code directory bytes built above, so cd must be complete before this call.
    blobs.push_back({0x10000, blob(0xfade0b01, s.commonName ? cmsSignature(cd, s) : std::string())});

    std::string index, body;
    // Blob data starts after the 12-byte superblob header and one 8-byte (type, offset) index
    // entry per blob; with entitlements there are three blobs, so the code directory starts at 36.
    uint32_t offset = uint32_t(12 + 8 * blobs.size());
    for (auto& [type, b] : blobs) {
        putBE(index, type);
        putBE(index, offset + uint32_t(body.size()));
        body += b;
    }
    std::string super;
    putBE(super, 0xfade0cc0);
    putBE(super, uint32_t(12 + index.size() + body.size()));
    putBE(super, uint32_t(blobs.size()));
    return super + index + body;
}

} // namespace

// Without signing this is the 32-byte header, zero-padded to 64 bytes. With signing, one 16-byte
// load command follows the header and points to the signature at offset 64.
std::string machOProgram(const std::optional<Signing>& signing) {
    std::string sig = signing ? signatureBlob(*signing) : std::string();
    std::string image;
    putLE(image, 0xfeedfacf);
    putLE(image, 0x0100000c); // arm64
    putLE(image, 0);
    putLE(image, 2); // executable
    putLE(image, signing ? 1 : 0);
    putLE(image, signing ? 16 : 0);
    putLE(image, 0);
    putLE(image, 0);
    if (signing) {
        putLE(image, 0x1d); // LC_CODE_SIGNATURE
        putLE(image, 16);
        putLE(image, 64);
        putLE(image, uint32_t(sig.size()));
    }
    // Padding to 64 makes the load command's data offset and the code directory's code limit both
    // fall exactly where the signature begins.
    image.resize(64, '\0');
    image += sig;
    // Only signed programs with universal set are wrapped; the wrapper has one architecture entry
    // and places the image at offset 4096, which is why the fat header is padded to that size.
    if (!signing || !signing->universal) return image;
    std::string fat;
    putBE(fat, 0xcafebabe);
    putBE(fat, 1);
    putBE(fat, 0x0100000c);
    putBE(fat, 0);
    putBE(fat, 4096);
    putBE(fat, uint32_t(image.size()));
    putBE(fat, 12);
    fat.resize(4096, '\0');
    return fat + image;
}

void writeProgram(const std::string& path, const std::optional<Signing>& signing) {
    writeFile(path, machOProgram(signing));
    chmod(path.c_str(), 0755);
}

// Drops base and the following slash, so every item path must begin with base + "/"; base
// "/r/Library" and path "/r/Library/Caches/x" give "Caches/x".
std::vector<ItemRow> rowsBelow(const std::string& base, const std::vector<ScanItem>& items) {
    std::vector<ItemRow> out;
    for (auto& i : items) out.emplace_back(i.path.substr(base.size() + 1), i.risk, i.detail);
    return out;
}

// tmp_ is declared first, so it exists before root_ and home_ are built from its path; the home
// lies inside the root, so sys() and lib() paths share one tree.
MacFixture::MacFixture() : tmp_("velmora-inventory") {
    root_ = tmp_.path() + "/root";
    home_ = root_ + "/Users/alice";
    makeDirs(root_);
    makeDirs(home_ + "/Library");
    makeDirs(tmp_.path() + "/scratch"); // where fake tools write what they were asked
    places::setSystemRootForTesting(root_);
    places::setHomeForTesting(home_);
    // Each listed tool gets an empty path, so no real system program runs unless a test installs a
    // script with fakeTool.
    for (auto* tool : {"mdfind", "pkgutil", "lsbom", "launchctl", "sfltool", "osascript", "codesign"})
        ToolTable::set(tool, "");
}

// Removes both overrides and resets the tool table, so later tests see the real places again.
MacFixture::~MacFixture() {
    ToolTable::reset();
    places::setSystemRootForTesting(std::nullopt);
    places::setHomeForTesting(std::nullopt);
}

void MacFixture::writePlist(const std::string& path, const plist::Value& value, plist::Format format) {
    writeFile(path, plist::serialize(value, format));
}

// The executable is named after the bundle's last component up to its last dot: "Store Reader.app"
// gives "Store Reader", a name without a dot is kept whole, and ".app" would leave nothing, so
// "main" is used.
std::string MacFixture::makeApp(const std::string& path, const AppTraits& traits) {
    makeDirs(path + "/Contents/MacOS");
    plist::Dictionary info;
    std::string exe = places::lastComponent(path);
    exe = exe.substr(0, exe.rfind('.'));
    if (exe.empty()) exe = "main";
    info["CFBundleExecutable"] = exe;
    if (traits.bundleID) info["CFBundleIdentifier"] = *traits.bundleID;
    if (traits.bundleName) info["CFBundleName"] = *traits.bundleName;
    if (traits.displayName) info["CFBundleDisplayName"] = *traits.displayName;
    writePlist(path + "/Contents/Info.plist", info, traits.infoFormat);
    std::string program = path + "/Contents/MacOS/" + exe;
    writeFile(program, machOProgram(traits.signing));
    chmod(program.c_str(), 0755);
    if (traits.appStoreReceipt) writeFile(path + "/Contents/_MASReceipt/receipt", "receipt");
    return path;
}

// Scripts live under the temporary folder's tools directory and vanish with it; after
// ToolTable::set, lookups of the tool name return this script.
std::string MacFixture::fakeTool(const std::string& tool, const std::string& script) {
    std::string path = tmp_.path() + "/tools/" + tool;
    writeFile(path, "#!/bin/sh\n" + script + "\n");
    chmod(path.c_str(), 0755);
    ToolTable::set(tool, path);
    return path;
}

} // namespace velmora::test
