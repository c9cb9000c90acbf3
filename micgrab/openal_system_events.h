/* OpenAL Soft's device events (ALC_SOFT_system_events), looked up in the library at run time.
 * Older headers (OpenAL Soft 1.19, Debian 12's) lack the extension. Plain C as well, for the
 * tests' stand-in library. */
#pragma once

#include <alc.h>
#include <alext.h>

#ifndef ALC_SOFT_system_events
#define ALC_CAPTURE_DEVICE_SOFT 0x19D5
#define ALC_EVENT_TYPE_DEVICE_REMOVED_SOFT 0x19D8
typedef void(ALC_APIENTRY* ALCEVENTPROCTYPESOFT)(ALCenum eventType, ALCenum deviceType,
                                                  ALCdevice* device, ALCsizei length,
                                                  const ALCchar* message, void* userParam);
typedef ALCboolean(ALC_APIENTRY* LPALCEVENTCONTROLSOFT)(ALCsizei count, const ALCenum* events,
                                                        ALCboolean enable);
typedef void(ALC_APIENTRY* LPALCEVENTCALLBACKSOFT)(ALCEVENTPROCTYPESOFT callback,
                                                   void* userParam);
#endif
