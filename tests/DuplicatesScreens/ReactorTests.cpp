// The progress view's geometry and the reactor's animation switch.
#include <gtest/gtest.h>

#include <cmath>

#include <QImage>
#include <QPainter>

#include "Velmora/DuplicatesScreens/DuplicatesController.h"
#include "Velmora/DuplicatesScreens/ReactorGeometry.h"
#include "Velmora/DuplicatesScreens/ScanReactor.h"
#include "tests/App/AppFixture.h"

using namespace velmora;
using namespace velmora::reactor;

// A frame is drawn from somewhere between 104 and 110 pixels, and labels show from between 244 and
// 246. A band index is the base-2 exponent of a byte size: bandLabel(12) is 2^12 = 4K. Exponents
// from 12 give 20 bands, and 40 gives one. Exponent 32 reads 4G, and a negative exponent reads 0B.
TEST(Reactor, FrameAndLabels) {
    EXPECT_FALSE(frame(104, 104).drawn());
    EXPECT_TRUE(frame(110, 110).drawn());
    EXPECT_FALSE(labelsShown(frame(244, 244)));
    EXPECT_TRUE(labelsShown(frame(246, 400)));
    EXPECT_EQ(bandCount(12), 20);
    EXPECT_EQ(bandCount(40), 1);
    std::vector<std::string> labels;
    // Steps of 4 exponents multiply the size by 16: 12, 16, 20, 24 and 28 give 4K, 64K, 1M, 16M
    // and 256M.
    for (int i = 0; i < 20; i += 4) labels.push_back(bandLabel(12 + i));
    EXPECT_EQ(labels, (std::vector<std::string>{"4K", "64K", "1M", "16M", "256M"}));
    EXPECT_EQ(bandLabel(32), "4G");
    EXPECT_EQ(bandLabel(-3), "0B");
}

// A tiny fraction such as 0.0005 draws no arc. 1.2 clamps to one full turn of 2π. The file rotor
// starts at 0.25 and is capped at 0.25 + 2.4 × 1.6 = 4.09, reached by 30720 and held at 1e9. An
// empty histogram has no height, a lone entry in band 14 gets 1.0, and band 40 lies outside the 32
// slots.
TEST(Reactor, RingRotorsAndHistogram) {
    EXPECT_FALSE(progressArc(frame(300, 300), 0.0005));
    auto full = progressArc(frame(300, 300), 1.2);
    ASSERT_TRUE(full);
    EXPECT_NEAR(full->end - full->start, 2 * M_PI, 1e-9);
    EXPECT_DOUBLE_EQ(fileRotorSpeed(0), 0.25);
    EXPECT_NEAR(fileRotorSpeed(30720), 0.25 + 2.4 * 1.6, 1e-9);
    EXPECT_NEAR(fileRotorSpeed(1e9), 0.25 + 2.4 * 1.6, 1e-9);
    std::array<int32_t, 32> h{};
    EXPECT_FALSE(histogramHeight(h, 14));
    h[14] = 1;
    EXPECT_DOUBLE_EQ(*histogramHeight(h, 14), 1.0);
    EXPECT_FALSE(histogramHeight(h, 40));
}

// A finding shows from its time of 10.0 until before 10.32, about a third of a second. It stays at
// one point throughout. Raising members to 6 grows its size from 1.6 to 3.8.
TEST(Reactor, FindingsShowForAThirdOfASecondAtAFixedPlace) {
    ScanTelemetry t;
    ScanTelemetry::Discovery d{7, 14, 1, 0, 10.0};
    const Frame f = frame(400, 400);
    EXPECT_FALSE(finding(f, d, t, 9.99));
    auto a = finding(f, d, t, 10.0), b = finding(f, d, t, 10.2);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->point, b->point);
    EXPECT_DOUBLE_EQ(a->size, 1.6);
    EXPECT_FALSE(finding(f, d, t, 10.32));
    d.members = 6;
    EXPECT_DOUBLE_EQ(finding(f, d, t, 10.1)->size, 3.8);
}

// A stage before the current one is done, the same one is current, and a later one is pending. The
// ring starts at a floor of 0.02. Elapsed text truncates seconds (59.9 gives "59s") and never
// rolls minutes into hours: 3725 = 62 × 60 + 5.
TEST(Reactor, StagesAndTexts) {
    EXPECT_EQ(nodeState(DuplicateStage::prehash, DuplicateStage::verify), NodeState::done);
    EXPECT_EQ(nodeState(DuplicateStage::verify, DuplicateStage::verify), NodeState::current);
    EXPECT_EQ(nodeState(DuplicateStage::ready, DuplicateStage::verify), NodeState::pending);
    EXPECT_DOUBLE_EQ(ringFraction(0), 0.02);
    EXPECT_EQ(DuplicatesController::elapsedText(59.9), "59s");
    EXPECT_EQ(DuplicatesController::elapsedText(60), "1m 0s");
    EXPECT_EQ(DuplicatesController::elapsedText(3725), "62m 5s");
    ScanTelemetry fresh;
    auto map = DuplicatesController::progressMap(fresh, false);
    EXPECT_EQ(map["status"].toString(), "Reading every file's size and identity");
    QStringList right;
    for (const auto& r : map["right"].toList()) right << r.toMap()["label"].toString();
    EXPECT_EQ(right, QStringList({"BYTES COMPARED", "DUPLICATE SETS", "RECLAIMABLE", "ELAPSED"}));
    // A nonzero count of dataless files skipped adds an extra row just before ELAPSED.
    fresh.datalessSkipped = 3;
    right.clear();
    for (const auto& r : DuplicatesController::progressMap(fresh, false)["right"].toList())
        right << r.toMap()["label"].toString();
    EXPECT_EQ(right,
              QStringList({"BYTES COMPARED", "DUPLICATE SETS", "RECLAIMABLE", "IN ICLOUD, NOT READ", "ELAPSED"}));
}

// Animation follows setRunning only. A 100×100 draw must leave the image exactly transparent, in
// line with frame(104, 104) not being drawn, while a 300×300 draw must colour the centre pixel.
TEST(Reactor, AnimatesOnlyWhileRunning) {
    ScanReactor reactor;
    EXPECT_FALSE(reactor.animating());
    reactor.setRunning(true);
    EXPECT_TRUE(reactor.animating());
    reactor.setRunning(false);
    EXPECT_FALSE(reactor.animating());
    // A frame draws something once the canvas is large enough, nothing below.
    ScanTelemetry t;
    t.overallFraction = 0.5;
    QImage small(100, 100, QImage::Format_ARGB32_Premultiplied), big(300, 300, QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::transparent);
    big.fill(Qt::transparent);
    {
        QPainter p(&small);
        ScanReactor::draw(&p, t, 100, 100, 1.0, 1.0);
    }
    {
        QPainter p(&big);
        ScanReactor::draw(&p, t, 300, 300, 1.0, 1.0);
    }
    EXPECT_EQ(small, [] {
        QImage e(100, 100, QImage::Format_ARGB32_Premultiplied);
        e.fill(Qt::transparent);
        return e;
    }());
    EXPECT_NE(big.pixel(150, 150), 0u);
}
