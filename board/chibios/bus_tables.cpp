/*
 * Builds the SPI and I2C tables of the board layer from the generated board definition. Each
 * source row passes through the from_definition overload for its type, and rows expands an index
 * sequence to collect the results in a std::array.
 */
#include "board/chibios/bus_tables.h"

#include <utility>

#include "board/chibios/spi_device.h"

namespace ChibiOS {

namespace {

constexpr SPIDesc from_definition(const hwdef::SpiDevice &d)
{
    // The fields are filled by position, and neighbours share types, so a swapped pair such as the
    // two speeds would still compile. The callbacks start out empty.
    return SPIDesc{d.name, d.bus, d.number, d.cs, d.mode, d.lowspeed, d.highspeed, {}, {}};
}

constexpr const hwdef::SpiBus &from_definition(const hwdef::SpiBus &b)
{
    return b;
}

constexpr const hwdef::I2cBus &from_definition(const hwdef::I2cBus &b)
{
    return b;
}

// The rows of a generated table as an array of the board layer's rows.
template <typename Row, size_t N, typename Source, size_t... I>
constexpr std::array<Row, N> rows(const Source (&source)[N], std::index_sequence<I...>)
{
    return {{Row(from_definition(source[I]))...}};
}

// N is deduced from the source array, so a table whose length disagrees with its declared count
// fails to compile.
template <typename Row, size_t N, typename Source>
constexpr std::array<Row, N> rows(const Source (&source)[N])
{
    return rows<Row>(source, std::make_index_sequence<N>());
}

}  // namespace

// Not const, unlike the bus tables.
std::array<SPIDesc, SPI_DEVICE_COUNT> SPIDeviceManager::device_table = rows<SPIDesc>(hwdef::SPI_DEVICES);
const std::array<SPIBusDesc, SPI_BUS_COUNT> spi_bus_table = rows<SPIBusDesc>(hwdef::SPI_BUSES);
const std::array<I2CBusDesc, I2C_BUS_COUNT> i2c_bus_table = rows<I2CBusDesc>(hwdef::I2C_BUSES);

}  // namespace ChibiOS
