/* The C boundary between the application and the transfer engine library.
 *
 * Every export below is resolved by name with dlsym. Fixed-width types only; nothing throws
 * across this boundary. The engine posts replies, stream items and call-back requests to
 * application ports through the message-posting function it is given.
 */
#ifndef WEND_TRANSFER_FFI_H
#define WEND_TRANSFER_FFI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A receiving port of the application. */
typedef int64_t WendPort;

/* One value of a port message. The posting side owns the tree; the receiving runtime copies it
 * before the posting call returns. Strings are NUL-terminated UTF-8. */
typedef enum WendValueType {
    WEND_VALUE_NULL = 0,
    WEND_VALUE_BOOL = 1,
    WEND_VALUE_INT64 = 2,
    WEND_VALUE_DOUBLE = 3,
    WEND_VALUE_STRING = 4,
    WEND_VALUE_BYTES = 5,
    WEND_VALUE_ARRAY = 6
} WendValueType;

typedef struct WendValue WendValue;
struct WendValue {
    int32_t type; /* a WendValueType */
    union {
        bool as_bool;
        int64_t as_int64;
        double as_double;
        const char *as_string;
        struct {
            int64_t length;
            const uint8_t *data;
        } as_bytes;
        struct {
            int64_t length;
            WendValue *const *values;
        } as_array;
    } value;
};

/* Posts one message to a port; false when the port is closed or unknown. Callable from any thread. */
typedef bool (*WendPostMessageFn)(WendPort port, const WendValue *message);

/* What the application's runtime offers the engine for port messaging. */
typedef struct WendRuntimeApi {
    uint32_t major_version;
    uint32_t minor_version;
    WendPostMessageFn post_message;
} WendRuntimeApi;

#define WEND_RUNTIME_API_MAJOR 1u
#define WEND_RUNTIME_API_MINOR 0u

/* The first item of a message on the call-back handler port. */
#define WEND_CALLBACK_MESSAGE_RELEASE 0
#define WEND_CALLBACK_MESSAGE_REQUEST 2

/* The first byte of a reply or stream item. */
#define WEND_REPLY_SUCCESS 0
#define WEND_REPLY_ERROR 1
#define WEND_REPLY_END_OF_STREAM 2
#define WEND_REPLY_PANIC 3

typedef void (*WendShutdownFn)(void *unused);

uint32_t engine_content_hash(void);
void engine_store_post_message(WendPostMessageFn post_message);
intptr_t engine_init_runtime_api(const WendRuntimeApi *api);
WendShutdownFn engine_create_shutdown_callback(void);
void engine_dispatch(int32_t function_id, WendPort reply_port, uint8_t *buffer, uint32_t capacity, uint32_t length);
uint8_t *engine_buffer_new(uint32_t length);
uint8_t *engine_buffer_resize(uint8_t *buffer, uint32_t old_length, uint32_t new_length);
void *engine_opaque_encode(int64_t object_handle, WendPort port);
int64_t engine_opaque_decode(intptr_t opaque);
void engine_opaque_drop(intptr_t opaque);
void engine_deliver_callback_output(int32_t call_id, uint8_t *buffer, uint32_t capacity, uint32_t length);

#ifdef __cplusplus
}
#endif

#endif
