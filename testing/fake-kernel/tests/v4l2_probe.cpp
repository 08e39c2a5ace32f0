// Opens a V4L2 node and prints what the driver says: a program for the preloaded fake to answer.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    int fd = open(argv[1], O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    v4l2_capability cap{};
    if (ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
        perror("VIDIOC_QUERYCAP");
        return 1;
    }
    std::printf("%s %s 0x%08x\n", reinterpret_cast<const char*>(cap.driver), reinterpret_cast<const char*>(cap.card),
                cap.capabilities);
    close(fd);
    return 0;
}
