#ifndef KSHIM_LINUX_INIT_H
#define KSHIM_LINUX_INIT_H

/* Section placement has no meaning in user space. */
#define __init
#define __exit
#define __initdata
#define __exitdata
#define __devinit
#define __devexit

#endif
