// cardprep: no command line; exit status 1 in every case.
#include <cstdio>

#include <cardprep/cardprep.h>

int main()
{
    WatchOps ops = watch_real_ops("[cardprep]");
    int status = cardprep_run(&ops);
    fflush(stdout);
    return status;
}
