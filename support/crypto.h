/* Copyright the qxr authors.
 * The crypto service: authenticated encryption of short texts (AES-256-GCM)
 * with the key held in the file that QXR_CRYPTO_KEY_FILE names. Encrypted
 * texts are printable and NUL-free, so callers can keep them as strings.
 */
#ifndef QXR_SUPPORT_CRYPTO_H_
#define QXR_SUPPORT_CRYPTO_H_

#ifdef __cplusplus
extern "C" {
#endif

/* Results. Every failure has its own code; none of them leaves a buffer to
 * release. Error trace lines name the cause but never a key or a plain text. */
#define CRY_OK 0
/* Null pointer, negative length, or an input too long to encrypt. */
#define CRY_E_ARGUMENT 1
/* QXR_CRYPTO_KEY_FILE unset or empty, or the file missing, unreadable or
 * not a regular file. */
#define CRY_E_KEY_FILE 2
/* The key file holds neither 32 raw bytes nor 64 hex digits (optionally
 * followed by one line end); 32 bytes that are all hex digits are half a hex
 * key and refused too. */
#define CRY_E_KEY_DATA 3
/* Key id other than "default", or cipher other than "default" or
 * "aes-256-gcm". */
#define CRY_E_KEY_ID 4
/* Not an encrypted text: no "qxr1:" prefix, bad base64, or too short. */
#define CRY_E_FORMAT 5
/* Authentication failed: another key, or the text was changed. */
#define CRY_E_AUTH 6
/* The cryptographic library failed. */
#define CRY_E_OPENSSL 7
/* Out of memory. */
#define CRY_E_MEMORY 8
/* The key file is not to be trusted: it is a symbolic link, it is owned by
 * someone other than the user or root, or its group or others have access
 * (its mode allows more than 0600). */
#define CRY_E_KEY_ACCESS 9
/* The key is weak: all its bytes are equal (an all-zero key, say). */
#define CRY_E_KEY_WEAK 10
/* The cryptographic library (the system's libcrypto, loaded on the first
 * call that needs it) cannot be loaded. */
#define CRY_E_LIBRARY 11

/* Text form of an encrypted text: "qxr1:" followed by standard base64 (with
 * padding) of nonce (12 bytes), cipher text and tag (16 bytes). */
#define CRY_TEXT_PREFIX "qxr1:"

/* Encrypts the `inLength` bytes at `in` (any bytes, NULs included; `in` is
 * only read) with the key `keyId` ("default": the key file's key) and the
 * cipher `cipher` ("default" or "aes-256-gcm"). Every call reads the key file
 * again and draws a fresh nonce, so one text encrypts differently each time.
 * The key file is opened without following a symbolic link and without
 * waiting, and read straight into memory that is wiped afterwards.
 *
 * On CRY_OK, *out points to a buffer that the service allocated, holding
 * *outLength characters of encrypted text followed by a NUL; the caller
 * releases it with CRY_Free. On failure, *out is null and *outLength 0
 * (where those pointers are not null) and the result says why. */
int CRY_Encrypt(char* in, int inLength, char** out, int* outLength, const char* keyId,
                const char* cipher);

/* Decrypts the encrypted text of `inLength` characters at `in` (only read;
 * nothing may follow the text, not even a line end). On CRY_OK, *out points
 * to a buffer that the service allocated, holding the *outLength bytes of the
 * plain text (which may contain NULs) followed by a NUL; the caller releases
 * it with CRY_Free. On failure, *out is null and *outLength 0 (where those
 * pointers are not null); no part of a plain text is ever returned for a
 * text that fails authentication. */
int CRY_Decrypt(char* in, int inLength, char** out, int* outLength);

/* Wipes and releases a buffer that CRY_Encrypt or CRY_Decrypt returned.
 * Null is allowed and does nothing. */
void CRY_Free(char* buffer);

#ifdef __cplusplus
}
#endif

#endif /* QXR_SUPPORT_CRYPTO_H_ */
