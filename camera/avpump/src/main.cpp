// avpump: the media daemon.
#include "avpump/daemon.h"

int main(int argc, char **argv)
{
    return avpump_main(argc, argv, nullptr);
}
