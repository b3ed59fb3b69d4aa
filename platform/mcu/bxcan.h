// The first bxCAN controller (CAN1) of the processor: its registers, read and written
// directly by the CAN driver, and its three interrupt lines.
//
// Register semantics as on the chip: status bits marked "w1c" are cleared by writing 1,
// request bits (transmit request, abort request, FIFO release) act when written as 1, and
// the timing register and the filters can only be changed in initialisation mode (the
// filters while FINIT is set).
#pragma once

#include <stdint.h>

namespace mcu::bxcan {

// The APB1 clock of the controller.
constexpr uint32_t kPeripheralClockHz = 42000000;

constexpr uint8_t kTxMailboxes = 3;
constexpr uint8_t kRxFifos = 2;
constexpr uint8_t kRxFifoDepth = 3;
// Filter banks shared by CAN1 and CAN2; banks from FMR.CAN2SB up belong to CAN2.
constexpr uint8_t kFilterBanks = 28;

// Register offsets.
constexpr uint32_t MCR = 0x000;
constexpr uint32_t MSR = 0x004;
constexpr uint32_t TSR = 0x008;
constexpr uint32_t RF0R = 0x00C;
constexpr uint32_t RF1R = 0x010;
constexpr uint32_t IER = 0x014;
constexpr uint32_t ESR = 0x018;
constexpr uint32_t BTR = 0x01C;
constexpr uint32_t FMR = 0x200;
constexpr uint32_t FM1R = 0x204;
constexpr uint32_t FS1R = 0x20C;
constexpr uint32_t FFA1R = 0x214;
constexpr uint32_t FA1R = 0x21C;

// Transmit mailbox n: identifier, length/time, data low and high words.
constexpr uint32_t TIR(uint8_t n) { return 0x180 + 0x10 * n; }
constexpr uint32_t TDTR(uint8_t n) { return 0x184 + 0x10 * n; }
constexpr uint32_t TDLR(uint8_t n) { return 0x188 + 0x10 * n; }
constexpr uint32_t TDHR(uint8_t n) { return 0x18C + 0x10 * n; }
// The output mailbox of receive FIFO n: the oldest message in the FIFO.
constexpr uint32_t RIR(uint8_t n) { return 0x1B0 + 0x10 * n; }
constexpr uint32_t RDTR(uint8_t n) { return 0x1B4 + 0x10 * n; }
constexpr uint32_t RDLR(uint8_t n) { return 0x1B8 + 0x10 * n; }
constexpr uint32_t RDHR(uint8_t n) { return 0x1BC + 0x10 * n; }
// Filter bank n: its two 32-bit registers.
constexpr uint32_t FR1(uint8_t n) { return 0x240 + 8 * n; }
constexpr uint32_t FR2(uint8_t n) { return 0x244 + 8 * n; }
constexpr uint32_t RFR(uint8_t fifo) { return fifo == 0 ? RF0R : RF1R; }

// MCR: master control.
constexpr uint32_t MCR_INRQ = 1U << 0;   // request initialisation mode
constexpr uint32_t MCR_SLEEP = 1U << 1;
constexpr uint32_t MCR_TXFP = 1U << 2;   // transmit in request order instead of by identifier
constexpr uint32_t MCR_RFLM = 1U << 3;   // a full FIFO keeps its messages (else the last is overwritten)
constexpr uint32_t MCR_NART = 1U << 4;   // no automatic retransmission
constexpr uint32_t MCR_AWUM = 1U << 5;
constexpr uint32_t MCR_ABOM = 1U << 6;   // automatic bus-off recovery
constexpr uint32_t MCR_TTCM = 1U << 7;
constexpr uint32_t MCR_RESET = 1U << 15;
constexpr uint32_t MCR_DBF = 1U << 16;

// MSR: master status.
constexpr uint32_t MSR_INAK = 1U << 0;   // in initialisation mode
constexpr uint32_t MSR_SLAK = 1U << 1;   // in sleep mode
constexpr uint32_t MSR_ERRI = 1U << 2;   // w1c

// TSR: transmit status; per mailbox n the fields below shifted by 8 * n.
constexpr uint32_t TSR_RQCP = 1U << 0;   // request completed (w1c, also clears TXOK, ALST, TERR)
constexpr uint32_t TSR_TXOK = 1U << 1;
constexpr uint32_t TSR_ALST = 1U << 2;   // arbitration lost
constexpr uint32_t TSR_TERR = 1U << 3;   // transmission error
constexpr uint32_t TSR_ABRQ = 1U << 7;   // abort request
constexpr uint32_t tsr_bit(uint32_t field, uint8_t mailbox) { return field << (8 * mailbox); }
constexpr uint32_t TSR_CODE_SHIFT = 24;  // the next empty mailbox
constexpr uint32_t TSR_TME0 = 1U << 26;  // mailbox 0 empty; TME1, TME2 follow
constexpr uint32_t tsr_tme(uint8_t mailbox) { return TSR_TME0 << mailbox; }

// RFxR: receive FIFO status.
constexpr uint32_t RFR_FMP_MASK = 3U << 0;  // messages pending
constexpr uint32_t RFR_FULL = 1U << 3;      // w1c
constexpr uint32_t RFR_FOVR = 1U << 4;      // overrun, w1c
constexpr uint32_t RFR_RFOM = 1U << 5;      // release the output mailbox

// IER: interrupt enables.
constexpr uint32_t IER_TMEIE = 1U << 0;
constexpr uint32_t IER_FMPIE0 = 1U << 1;
constexpr uint32_t IER_FFIE0 = 1U << 2;
constexpr uint32_t IER_FOVIE0 = 1U << 3;
constexpr uint32_t IER_FMPIE1 = 1U << 4;
constexpr uint32_t IER_FFIE1 = 1U << 5;
constexpr uint32_t IER_FOVIE1 = 1U << 6;

// ESR: error status. Only the last-error code is writable (by software, any value).
constexpr uint32_t ESR_EWGF = 1U << 0;   // error warning: a counter at 96 or more
constexpr uint32_t ESR_EPVF = 1U << 1;   // error passive: a counter above 127
constexpr uint32_t ESR_BOFF = 1U << 2;   // bus-off
constexpr uint32_t ESR_LEC_SHIFT = 4;
constexpr uint32_t ESR_LEC_MASK = 7U << ESR_LEC_SHIFT;
constexpr uint32_t ESR_TEC_SHIFT = 16;
constexpr uint32_t ESR_REC_SHIFT = 24;
// Last-error codes.
enum LastError : uint8_t {
    LEC_NONE = 0,
    LEC_STUFF = 1,
    LEC_FORM = 2,
    LEC_ACK = 3,
    LEC_BIT_RECESSIVE = 4,
    LEC_BIT_DOMINANT = 5,
    LEC_CRC = 6,
    LEC_SOFTWARE = 7,
};

// BTR: bit timing. The bit time is (BRP + 1) * (1 + (TS1 + 1) + (TS2 + 1)) clock periods.
constexpr uint32_t BTR_BRP_MASK = 0x3FF;
constexpr uint32_t BTR_TS1_SHIFT = 16;
constexpr uint32_t BTR_TS2_SHIFT = 20;
constexpr uint32_t BTR_SJW_SHIFT = 24;
constexpr uint32_t BTR_LBKM = 1U << 30;  // loop back
constexpr uint32_t BTR_SILM = 1U << 31;  // silent: receive only, never drive the bus

// TIxR / RIxR: identifier word.
constexpr uint32_t TIR_TXRQ = 1U << 0;
constexpr uint32_t IR_RTR = 1U << 1;
constexpr uint32_t IR_IDE = 1U << 2;
constexpr uint32_t IR_EXID_SHIFT = 3;
constexpr uint32_t IR_STID_SHIFT = 21;
// TDTxR / RDTxR: length code in bits 0-3, filter match index (receive) in bits 8-15.
constexpr uint32_t DTR_DLC_MASK = 0xF;
constexpr uint32_t RDTR_FMI_SHIFT = 8;

// FMR: filter master.
constexpr uint32_t FMR_FINIT = 1U << 0;
constexpr uint32_t FMR_CAN2SB_SHIFT = 8;
constexpr uint32_t FMR_CAN2SB_MASK = 0x3FU << FMR_CAN2SB_SHIFT;

uint32_t read(uint32_t offset);
void write(uint32_t offset, uint32_t value);

// Turns the controller's clock on, and pulses its reset line (every register, mailbox and
// FIFO back to the reset state).
void clock_enable();
void reset_pulse();

// The controller's interrupt lines: a transmit request completed, and receive FIFO 0 or 1
// has something to report. Handlers run in interrupt context while their condition holds.
using InterruptHandler = void (*)();
void enable_interrupts(uint8_t priority, InterruptHandler tx, InterruptHandler rx0, InterruptHandler rx1);

}  // namespace mcu::bxcan
