// The camera-control library of the PTZ daemon's side, as its clients call
// it. The stand-in records every call to $CAM_ROOT/sim/libccm.log.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* Sends one control message: a command number and its six arguments (pan
 * speed, tilt speed, then four more). Returns 0, or -1 when it could not
 * be delivered. */
int CameraSendMsg(int command, int arg1, int arg2, int arg3, int arg4, int arg5, int arg6);

#ifdef __cplusplus
}
#endif
