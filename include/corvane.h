/* corvane: LiDAR-inertial odometry, C interface. */
#ifndef CORVANE_H
#define CORVANE_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define CORVANE_API __declspec(dllexport)
#else
#define CORVANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The exported functions and their records are added here as they are built. */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_H */
