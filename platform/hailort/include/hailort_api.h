/* The part of the HailoRT C runtime that this project calls, declared from what the programs
 * rely on. The real libhailort is linked where it is installed; elsewhere the stand-in beside
 * this header answers the same calls. */
#ifndef ZELK_HAILORT_API_H
#define ZELK_HAILORT_API_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t hailo_status;
#define HAILO_SUCCESS ((hailo_status)0)
#define HAILO_NOT_FOUND ((hailo_status)61)

#define HAILO_MAX_DEVICE_ID_LENGTH 32
typedef struct {
    char id[HAILO_MAX_DEVICE_ID_LENGTH];
} hailo_device_id_t;

typedef struct _hailo_device* hailo_device;

typedef struct {
    float ts0_temperature;
    float ts1_temperature;
    uint16_t sample_count;
} hailo_chip_temperature_info_t;

typedef enum {
    HAILO_MEASUREMENT_BUFFER_INDEX_0 = 0,
    HAILO_MEASUREMENT_BUFFER_INDEX_MAX_ENUM = 0x7fffffff
} hailo_measurement_buffer_index_t;
typedef enum { HAILO_DVM_OPTIONS_AUTO = 0x7fffffff } hailo_dvm_options_t;
typedef enum {
    HAILO_POWER_MEASUREMENT_TYPES__POWER = 2,
    HAILO_POWER_MEASUREMENT_TYPES_MAX_ENUM = 0x7fffffff
} hailo_power_measurement_types_t;
typedef enum { HAILO_AVERAGE_FACTOR_256 = 5, HAILO_AVERAGE_FACTOR_MAX_ENUM = 0x7fffffff } hailo_averaging_factor_t;
typedef enum { HAILO_SAMPLING_PERIOD_140US = 0, HAILO_SAMPLING_PERIOD_MAX_ENUM = 0x7fffffff } hailo_sampling_period_t;

hailo_status hailo_create_device_by_id(const hailo_device_id_t* device_id, hailo_device* device);
hailo_status hailo_get_chip_temperature(hailo_device device, hailo_chip_temperature_info_t* temp_info);
hailo_status hailo_set_power_measurement(hailo_device device, hailo_measurement_buffer_index_t buffer_index,
                                         hailo_dvm_options_t dvm, hailo_power_measurement_types_t measurement_type);
hailo_status hailo_start_power_measurement(hailo_device device, hailo_averaging_factor_t averaging_factor,
                                           hailo_sampling_period_t sampling_period);
hailo_status hailo_stop_power_measurement(hailo_device device);

#ifdef __cplusplus
}
#endif

#endif
