// Notify and read on an eventfd: any number of notifies before a read give
// one readable period, which the read ends.
#pragma once

namespace zel {

int eventfd_notify(int fd);
int eventfd_read_notification(int fd);

}  // namespace zel
