/*
 * Chooses one FrSky backend and forwards telemetry packets and text messages to it. The
 * constructor registers the object as the singleton, and init() then creates and starts the
 * backend, which the front owns. The static packet calls go through make_external() first, so a
 * receiver protocol can bring up a front on its first poll. A front may exist without a backend,
 * so each forwarding call tests for that.
 */
#include "gcs/frsky_telem.h"

#include "board/hal/hal.h"
#include "board/hal/util.h"
#include "core/serial_manager/serial_manager.h"
#include "gcs/frsky_d.h"
#include "gcs/frsky_sport.h"
#include "gcs/frsky_sport_passthrough.h"

NV_Frsky_Telem *NV_Frsky_Telem::_singleton;

NV_Frsky_Telem::NV_Frsky_Telem()
{
    _singleton = this;
}

NV_Frsky_Telem::~NV_Frsky_Telem()
{
    _singleton = nullptr;
    delete _backend;
}

NV_Frsky_Telem *NV::frsky_telem()
{
    return NV_Frsky_Telem::get_singleton();
}

bool NV_Frsky_Telem::init(bool external_data)
{
    const NV_SerialManager *serial = NV::serialmanager();
    if (serial == nullptr || _backend != nullptr) {
        return false;
    }
    NV_HAL::UARTDriver *port;
    if ((port = serial->find_serial(NV_SerialManager::PROTOCOL_FRSKY_D, 0)) != nullptr) {
        _backend = new NV_Frsky_D(port);
    } else if ((port = serial->find_serial(NV_SerialManager::PROTOCOL_FRSKY_SPORT, 0)) != nullptr) {
        // The order of the tests is the priority: a port set to FrSky D or S.Port wins even when
        // external_data is true.
        _backend = new NV_Frsky_SPort(port);
    } else if ((port = serial->find_serial(NV_SerialManager::PROTOCOL_FRSKY_PASSTHROUGH, 0)) != nullptr ||
               external_data) {
        // With external data the passthrough gets a null port, even if a passthrough port was
        // found.
        _backend = new NV_Frsky_SPort_Passthrough(external_data ? nullptr : port, external_data);
    }
    if (_backend == nullptr) {
        return false;
    }
    if (!_backend->init()) {
        // Clearing the pointer after the delete lets init() be called again, since it refuses to
        // run while a backend is set.
        delete _backend;
        _backend = nullptr;
        return false;
    }
    return true;
}

bool NV_Frsky_Telem::make_external()
{
    // A front whose init() failed also counts here, so later polls do not retry the start.
    if (_singleton != nullptr) {
        return true;
    }
    if (hal.util->get_soft_armed()) {
        return false;
    }
    NV_Frsky_Telem *telem = new NV_Frsky_Telem();
    if (telem == nullptr) {
        return false;
    }
    if (!telem->init(true)) {
        // The front stays, without a form: the receiver protocol gets no packets.
        return true;
    }
    return true;
}

bool NV_Frsky_Telem::get_telem_data(NV_Frsky_Backend::sport_packet_t *packets, uint8_t &count, uint8_t max_size)
{
    // Set before any early return, so the caller sees zero packets on failure.
    count = 0;
    if (!make_external() || _singleton->_backend == nullptr) {
        return false;
    }
    return _singleton->_backend->get_telem_data(packets, count, max_size);
}

bool NV_Frsky_Telem::set_telem_data(uint8_t frame, uint16_t appid, uint32_t data)
{
    if (!make_external() || _singleton->_backend == nullptr) {
        return false;
    }
    return _singleton->_backend->set_telem_data(frame, appid, data);
}

void NV_Frsky_Telem::queue_message(uint8_t severity, const char *text)
{
    if (_backend != nullptr) {
        _backend->queue_text_message(severity, text);
    }
}
