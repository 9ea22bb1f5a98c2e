/*
 * Exercises the length-prefixed JSON framing used between processes: encodeFrame writes a
 * big-endian length and then the JSON body, and FrameDecoder buffers whatever append is given and
 * yields whole messages through next. The helper decodeAll drains a decoder until next reports
 * anything other than a message, so a test sees both the messages and the status that stopped it.
 * The tests cover byte-at-a-time delivery, refusal of bad frames with a malformed state that
 * persists, random and cut input, and text with invalid UTF-8. The last test checks the helper
 * protocol's operation table and its argument-type checks.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/ipc/Frame.h"
#include "shared/HelperProtocol.h"

using namespace velmora::ipc;

namespace {
// Stops at the first status that is not message; callers that pass last learn whether the decoder
// simply ran out of bytes or refused the input.
std::vector<Json> decodeAll(FrameDecoder& d, FrameDecoder::Status* last = nullptr) {
    std::vector<Json> out;
    Json m;
    FrameDecoder::Status s;
    while ((s = d.next(m)) == FrameDecoder::Status::message) out.push_back(m);
    if (last) *last = s;
    return out;
}
} // namespace

TEST(Frame, RoundTripsByteByByteWithExact64BitIntegers) {
    Json a = {{"id", 7}, {"op", "sizesOfPaths:reply:"}, {"args", Json::array({Json::array({"/Library/x"})})}};
    // 9007199254740993 is 2^53 + 1, which a double cannot hold exactly, so it compares equal only
    // if the frame keeps it as a 64-bit integer end to end.
    Json b = {{"id", 7}, {"reply", Json::array({Json{{"/Library/x", int64_t(9007199254740993)}}})}};
    std::string bytes = encodeFrame(a) + encodeFrame(b);
    // A short message's length fits in the low bytes, so the leading byte of the big-endian length
    // is zero.
    ASSERT_EQ(uint8_t(bytes[0]), 0); // big-endian length
    FrameDecoder d;
    std::vector<Json> got;
    // One byte per append splits every frame across many calls; next must give no message until a
    // frame's last byte is in, and the two messages must still come out in order.
    for (char c : bytes) {
        d.append(&c, 1);
        auto part = decodeAll(d);
        got.insert(got.end(), part.begin(), part.end());
    }
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[1]["reply"][0]["/Library/x"].get<int64_t>(), 9007199254740993);
}

TEST(Frame, RefusesWhatIsNotAFrameOfAJsonObject) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Writes the length most significant byte first by hand, so bodies that encodeFrame would
    // never produce can still be framed.
    auto framed = [](std::string body) {
        uint32_t n = uint32_t(body.size());
        std::string s{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        return s + body;
    };
    std::vector<Case> cases = {
        {"huge length", std::string("\xff\xff\xff\xff", 4) + "{}"},
        {"length just over the limit",
         [] {
             // Only the four header bytes are sent, so the decoder must refuse from the length
             // alone, without waiting for a body.
             uint32_t n = kMaxFrameLength + 1;
             return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
         }()},
        {"not JSON", framed("{\"id\":")},
        {"JSON but not an object", framed("[1,2,3]")},
        {"nested far too deep", framed(std::string(100000, '[') + std::string(100000, ']'))},
    };
    for (auto& c : cases) {
        FrameDecoder d;
        d.append(c.bytes.data(), c.bytes.size());
        FrameDecoder::Status last;
        auto got = decodeAll(d, &last);
        EXPECT_TRUE(got.empty()) << c.name;
        EXPECT_EQ(last, FrameDecoder::Status::malformed) << c.name;
        // Once broken, it stays broken.
        std::string good = encodeFrame(Json{{"op", "x"}});
        d.append(good.data(), good.size());
        Json m;
        EXPECT_EQ(d.next(m), FrameDecoder::Status::malformed) << c.name;
    }
}

TEST(Frame, RandomAndTruncatedBytesNeverCrashTheDecoder) {
    std::mt19937 rng(12345);
    std::string valid =
        encodeFrame(Json{{"id", 1}, {"op", "existing:reply:"}, {"args", Json::array({Json::array({"/a"})})}});
    // Odd rounds cut the valid frame at a random length below its full size, possibly to nothing;
    // even rounds overwrite three random bytes, which may land in the length header, and append up
    // to 19 random bytes. The fixed seed makes any failure repeat.
    for (int round = 0; round < 2000; ++round) {
        std::string bytes;
        if (round % 2) {
            bytes = valid.substr(0, rng() % valid.size()); // truncated
        } else {
            bytes = valid;
            for (int k = 0; k < 3; ++k) bytes[rng() % bytes.size()] = char(rng()); // corrupted
            bytes.resize(bytes.size() + rng() % 20, char(rng()));
        }
        FrameDecoder d;
        d.append(bytes.data(), bytes.size());
        decodeAll(d);
    }
    // Passing only means decodeAll returned on every input; the statuses reached are not checked.
    SUCCEED();
}

TEST(Frame, InvalidUtf8IsReplacedNotThrown) {
    // The argument holds bytes that never occur in UTF-8; encoding and decoding must still give
    // one message whose text keeps the readable part after them.
    Json m = {{"op", "x"}, {"args", Json::array({std::string("bad \xff\xfe bytes")})}};
    std::string bytes = encodeFrame(m);
    FrameDecoder d;
    d.append(bytes.data(), bytes.size());
    auto got = decodeAll(d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0]["args"][0].get<std::string>().find("bytes"), std::string::npos);
}

TEST(HelperProtocolDecl, DeclaresNineteenOperationsAndChecksArgumentTypes) {
    using namespace velmora::helperproto;
    // The table holds 19 operations in a fixed order, from performMaintenance first to
    // backgroundItemsWithReply last.
    ASSERT_EQ(helperProtocol().size(), 19u);
    EXPECT_EQ(helperProtocol().front().selector, "performMaintenance:reply:");
    EXPECT_EQ(helperProtocol().back().selector, "backgroundItemsWithReply:");
    int bracketed = 0;
    // Counts entries whose workName is set; six of them have one.
    for (auto& d : helperProtocol()) bracketed += !d.workName.empty();
    EXPECT_EQ(bracketed, 6);

    auto* sig = findHelperOperation("signalProcess:signal:reply:");
    ASSERT_NE(sig, nullptr);
    struct Case {
        Json args;
        bool ok;
    };
    // signalProcess takes two integers: the refused cases are a missing argument, a string, a
    // value as large as 2^40, a fraction, and an object in place of the array.
    for (auto& c : std::vector<Case>{
             {Json::array({123, 15}), true},
             {Json::array({123}), false},
             {Json::array({"123", 15}), false},
             {Json::array({int64_t(1) << 40, 15}), false},
             {Json::array({1.5, 15}), false},
             {Json::object(), false},
         })
        EXPECT_EQ(conforms(sig->arguments, c.args), c.ok) << c.args.dump();
    auto* ex = findHelperOperation("existing:reply:");
    EXPECT_TRUE(conforms(ex->arguments, Json::array({Json::array({"/a", "/b"})})));
    EXPECT_FALSE(conforms(ex->arguments, Json::array({Json::array({"/a", 3})})));
    auto* list = findHelperOperation("listChildren:includeHidden:reply:");
    // An integer 1 is accepted where listChildren takes its includeHidden flag, and wireBool reads
    // 2 as true and 0 as false.
    EXPECT_TRUE(conforms(list->arguments, Json::array({"/a", 1})));
    EXPECT_TRUE(wireBool(Json(2)));
    EXPECT_FALSE(wireBool(Json(0)));
    // Lookup needs the whole selector, so a leading part of a declared one finds nothing.
    EXPECT_EQ(findHelperOperation("performMaintenance:"), nullptr);
}
