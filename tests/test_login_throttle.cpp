// The slowing down of password guessing shared by the mobile dashboard and headquarters: the free
// failures, the doubling waits and their ceiling, what a success clears, and the table's bound.
#include "core/login_throttle.h"

#include <QtTest>

namespace {

using Clock = LoginThrottle::Clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

} // namespace

class TestLoginThrottle : public QObject {
    Q_OBJECT
private slots:
    void waits_data();
    void waits();
    void success_clears_only_its_key();
    void full_table_forgets_quiet_keys_first();
};

void TestLoginThrottle::waits_data()
{
    QTest::addColumn<int>("free");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("after_ms"); // since the last failure
    QTest::addColumn<int>("wait");
    QTest::newRow("no failure") << 3 << 0 << 0 << 0;
    QTest::newRow("free failures") << 3 << 2 << 0 << 0;
    QTest::newRow("first paid failure") << 3 << 3 << 0 << 1;
    QTest::newRow("first wait over") << 3 << 3 << 1000 << 0;
    QTest::newRow("doubles") << 3 << 5 << 0 << 4;
    QTest::newRow("partly waited") << 3 << 5 << 2500 << 2;
    QTest::newRow("ceiling") << 3 << 40 << 0 << 60;
    QTest::newRow("ceiling waited") << 3 << 40 << 60000 << 0;
    QTest::newRow("none free") << 0 << 1 << 0 << 2;
}

void TestLoginThrottle::waits()
{
    QFETCH(int, free);
    QFETCH(int, failures);
    QFETCH(int, after_ms);
    QFETCH(int, wait);
    LoginThrottle t(free);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < failures; ++i)
        t.record("10.0.0.7", false, start);
    QCOMPARE(t.wait_left("10.0.0.7", start + milliseconds(after_ms)), wait);
    QCOMPARE(t.wait_left("10.0.0.8", start), 0); // another key waits for nothing
}

void TestLoginThrottle::success_clears_only_its_key()
{
    LoginThrottle t(2);
    const Clock::time_point now = Clock::now();
    for (int i = 0; i < 3; ++i) {
        t.record("a", false, now);
        t.record("b", false, now);
    }
    QCOMPARE(t.wait_left("a", now), 2);
    t.record("a", true, now);
    QCOMPARE(t.wait_left("a", now), 0);
    QCOMPARE(t.wait_left("b", now), 2);
    t.record("a", false, now); // counted from zero again: within the free ones
    QCOMPARE(t.wait_left("a", now), 0);
}

void TestLoginThrottle::full_table_forgets_quiet_keys_first()
{
    LoginThrottle t(0, 2);
    const Clock::time_point start = Clock::now();
    t.record("quiet", false, start);
    t.record("busy", false, start + seconds(20 * 60));
    const Clock::time_point now = start + seconds(20 * 60);
    t.record("new", false, now); // the table is full: the key quiet for 20 minutes goes, not the first
    QCOMPARE(t.wait_left("busy", now), 2);
    QCOMPARE(t.wait_left("new", now), 2);
    t.record("busy", false, now); // a known key is counted without making room
    QCOMPARE(t.wait_left("busy", now), 4);
    QCOMPARE(t.wait_left("new", now), 2);
}

QTEST_APPLESS_MAIN(TestLoginThrottle)
#include "test_login_throttle.moc"
