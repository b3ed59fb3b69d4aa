/*
 * Checks how users of the same DMA streams take turns, first with bare locks and then with serial
 * drivers against a competing user. Lock holders run as simulated threads with staggered sleeps,
 * so the overlaps are the same on every run. The allocate and deallocate callbacks write into a
 * shared trace that shows when a stream really changes hands. Elsewhere the text of the
 * information pages is the evidence, and the counters on the DMA page start with an earlier
 * dma_info call.
 */
#include "board/chibios/shared_dma.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/chibios/uart_driver.h"
#include "core/common/expanding_string.h"
#include "sim/endpoints/scripted_stream.h"
#include "tests/board/chibios/serial_test_support.h"

namespace {

using ChibiOS::DmaFunctor;
using ChibiOS::Shared_DMA;

// A user of shared streams that traces its callbacks.
struct User {
    std::string name;
    // Users point at the same vector, so the trace keeps the order of callbacks between them.
    std::vector<std::string> *trace;
    void allocate(Shared_DMA *) { trace->push_back(name + " allocate"); }
    void deallocate(Shared_DMA *) { trace->push_back(name + " deallocate"); }
    Shared_DMA make(uint8_t s1, uint8_t s2)
    {
        return Shared_DMA(s1, s2, DmaFunctor::bind<User, &User::allocate>(this),
                          DmaFunctor::bind<User, &User::deallocate>(this));
    }
};

class SharedDma : public SerialBoard {
protected:
    std::vector<std::string> trace;
};

TEST_F(SharedDma, AHolderKeepsItsStreamsAndAChangeOfUserSwapsThem)
{
    // The functors hold the addresses of these users, so they are declared before the Shared_DMA
    // objects and outlive them.
    User a{"A", &trace}, b{"B", &trace};
    Shared_DMA da(4, 3, DmaFunctor::bind<User, &User::allocate>(&a), DmaFunctor::bind<User, &User::deallocate>(&a));
    Shared_DMA db(4, Shared_DMA::SHARED_DMA_NONE, DmaFunctor::bind<User, &User::allocate>(&b),
                  DmaFunctor::bind<User, &User::deallocate>(&b));
    threads.spawn("user", 50, [&] {
        // A's second lock brings no second "allocate": unlock leaves the streams set up for A, and
        // deallocate comes when B locks stream 4. A user that comes back undisturbed thus pays no
        // set-up cost.
        for (int i = 0; i < 2; i++) {
            da.lock();
            da.unlock();
        }
        db.lock();
        trace.push_back("B locked");
        db.unlock();
    });
    sim.run_for(1000);
    EXPECT_EQ(trace, (std::vector<std::string>{"A allocate", "A deallocate", "B allocate", "B locked"}));
}

TEST_F(SharedDma, LocksTheLowerStreamFirst)
{
    User a{"A", &trace}, b{"B", &trace}, c{"C", &trace};
    // Given with the higher stream first on purpose, so that lock has to do the ordering. Taking
    // streams in one fixed order keeps two users of the same pair from each holding one and
    // waiting for the other.
    Shared_DMA pair(7, 3, DmaFunctor::bind<User, &User::allocate>(&a), DmaFunctor::bind<User, &User::deallocate>(&a));
    Shared_DMA on3(3, Shared_DMA::SHARED_DMA_NONE, DmaFunctor(), DmaFunctor());
    Shared_DMA on7(7, Shared_DMA::SHARED_DMA_NONE, DmaFunctor(), DmaFunctor());
    bool seven_was_free = false;
    threads.spawn("holder3", 50, [&] {
        on3.lock();
        kernel::sleep(1000);
        on3.unlock();
    });
    threads.spawn("pair", 50, [&] {
        kernel::sleep(100);
        pair.lock();  // waits on stream 3 without holding 7
        EXPECT_TRUE(pair.has_contention());
        pair.unlock();
    });
    threads.spawn("probe7", 50, [&] {
        kernel::sleep(500);
        // At 500 the pair has been waiting for stream 3 since 100, and on3 keeps that until 1000.
        // Had the pair taken 7 first, this lock would have to wait and report contention.
        on7.lock();
        seven_was_free = !on7.has_contention();
        on7.unlock();
    });
    sim.run_for(3000);
    EXPECT_TRUE(seven_was_free);
}

TEST_F(SharedDma, NoStreamIsIgnored)
{
    User a{"A", &trace};
    // The missing stream is in the first place and the real one in the second, so neither position
    // may be assumed to be used.
    Shared_DMA one(Shared_DMA::SHARED_DMA_NONE, 5, DmaFunctor::bind<User, &User::allocate>(&a),
                   DmaFunctor::bind<User, &User::deallocate>(&a));
    std::string page;
    threads.spawn("user", 50, [&] {
        // This page is thrown away; asking for it starts the counters. The three rounds below then
        // give TX=3 and ULCK=3, with no contended lock.
        ExpandingString start;
        Shared_DMA::dma_info(start);
        for (int i = 0; i < 3; i++) {
            one.lock();
            one.unlock();
        }
        ExpandingString info;
        Shared_DMA::dma_info(info);
        page = info.get_string();
    });
    sim.run_for(1000);
    EXPECT_EQ(trace, (std::vector<std::string>{"A allocate"}));
    EXPECT_EQ(page, "DMAV1\nDMA=1:5 TX=       3 ULCK=       3 CLCK=       0 CONT= 0.0%\n");
}

TEST_F(SharedDma, OnlyDma1Streams3And4And7AreShared)
{
    for (uint8_t id = 0; id < 16; id++) {
        // Ids 0 to 7 are the streams of DMA1, as id 5 printing as "1:5" above shows, and those
        // from 8 on must come out as not shared.
        EXPECT_EQ(Shared_DMA::is_shared(id), id == 3 || id == 4 || id == 7) << int(id);
    }
}

// USART3 transmits on DMA1 stream 4, which SPI2 uses too.
TEST_F(SharedDma, Usart3TransmitContendsWithSpi2AndTheInformationPageShowsIt)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(3, &peer);
    // The driver takes an index into the board's port table, not a peripheral number: entry 2 is
    // USART3.
    ChibiOS::UARTDriver usart3(2);
    Shared_DMA spi2(ChibiOS::BOARD_SERIAL_PORTS[2].tx_dma_stream, 3, DmaFunctor(), DmaFunctor());
    std::string page;
    const std::string text(200, 'u');
    threads.spawn("uart", 50, [&] {
        ExpandingString start;
        Shared_DMA::dma_info(start);  // the counters start here
        usart3.begin(230400);
        // 200 characters of ten bits at 230400 baud take about 8.7 ms. The spi2 thread goes on
        // locking for 40 * 400 us = 16 ms, so the two are bound to meet.
        usart3.write(text.c_str());
        kernel::sleep(20000);
        ExpandingString info;
        Shared_DMA::dma_info(info);
        page = info.get_string();
    });
    threads.spawn("spi2", 50, [&] {
        for (int i = 0; i < 40; i++) {  // the bus holds its streams for 200 us of every 400
            spi2.lock();
            kernel::sleep(200);
            spi2.unlock();
            kernel::sleep(200);
        }
    });
    sim.run_for(30000);
    EXPECT_EQ(peer.sent_text(), text);
    unsigned tx, ulck, clck;
    float share;
    const char *line = strstr(page.c_str(), "DMA=1:4 ");
    ASSERT_NE(line, nullptr) << page;
    // The padded columns are no obstacle, as %u and %f skip leading blanks. The percent sign is
    // matched but not counted, hence 4.
    ASSERT_EQ(sscanf(line, "DMA=1:4 TX=%u ULCK=%u CLCK=%u CONT=%f%%", &tx, &ulck, &clck, &share), 4) << page;
    EXPECT_GT(clck, 0u) << page;
    EXPECT_GT(ulck, 0u) << page;
    EXPECT_NE(strstr(page.c_str(), "DMA=1:3 "), nullptr) << page;
    EXPECT_EQ(strncmp(page.c_str(), "DMAV1\n", 6), 0);
}

// Sustained contention at a low rate moves a port from DMA to interrupt transmission.
TEST_F(SharedDma, SustainedContentionAtLowBaudEndsTransmitDma)
{
    sim::ScriptedStream peer;
    mcu::host::uart_attach(1, &peer);
    ChibiOS::UARTDriver usart1(3);
    Shared_DMA other(ChibiOS::BOARD_SERIAL_PORTS[3].tx_dma_stream, Shared_DMA::SHARED_DMA_NONE, DmaFunctor(),
                     DmaFunctor());
    std::string before, after;
    std::string sent;
    threads.spawn("uart", 50, [&] {
        usart1.begin(115200);
        ExpandingString a;
        usart1.uart_info(a);
        before = a.get_string();
        // 30 characters at 115200 baud take about 2.6 ms, so each chunk is out before the next and
        // no backlog builds up. All 400 take 1.2 s, inside the 1.3 s run.
        for (int i = 0; i < 400; i++) {
            const std::string chunk(30, char('a' + i % 26));
            sent += chunk;
            usart1.write(chunk.c_str());
            kernel::sleep(3000);
        }
        ExpandingString b;
        usart1.uart_info(b);
        after = b.get_string();
    });
    threads.spawn("other", 50, [&] {
        // The stream is held for 50 us out of about 51, so nearly every transmission by the port
        // finds it taken. The loop has no end and is still running when the simulated time is up.
        for (;;) {
            other.lock();
            kernel::sleep(50);
            other.unlock();
            kernel::sleep(1);
        }
    });
    sim.run_for(1300000);
    // The star after TX marks transmission by DMA; it is there right after begin and gone after
    // the contention.
    EXPECT_EQ(before.substr(0, 9), "UART1 TX*");
    EXPECT_EQ(after.substr(0, 9), "UART1 TX ");
    // The change of method happens in the middle of the traffic and may neither lose nor repeat a
    // character.
    EXPECT_EQ(peer.sent_text(), sent);
}

}  // namespace
