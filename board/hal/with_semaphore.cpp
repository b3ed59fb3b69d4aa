/*
 * Holds a semaphore for the life of a scope: the constructor blocks until it is taken and the
 * destructor gives it back. While the main thread waits, the caller's line number stands in the
 * persistent record.
 */
#include "board/common/board_services.h"
#include "board/hal/semaphores.h"

namespace {

NV_HAL::BoardServices *main_thread_services()
{
    NV_HAL::BoardServices *services = NV_HAL::board_services();
    return services != nullptr && services->in_main_thread() ? services : nullptr;
}

}  // namespace

WithSemaphore::WithSemaphore(NV_HAL::Semaphore &semaphore, uint16_t line) : semaphore(&semaphore)
{
    NV_HAL::BoardServices *services = main_thread_services();
    if (services != nullptr) {
        // Set before the blocking take, or a wait that never ends would leave no trace of where it
        // began.
        services->persistent_data().waiting_sem_line = line;
    }
    semaphore.take_blocking();
    if (services != nullptr) {
        services->persistent_data().waiting_sem_line = 0;
    }
}

WithSemaphore::~WithSemaphore()
{
    semaphore->give();
}
