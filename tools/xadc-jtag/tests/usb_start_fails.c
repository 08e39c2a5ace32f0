/* Preloaded into the shipped program: libusb cannot start, as on a host
   whose USB stack is missing or refuses access. */
#include <libusb.h>

int libusb_init(libusb_context** context) {
    (void)context;
    return LIBUSB_ERROR_OTHER;
}
