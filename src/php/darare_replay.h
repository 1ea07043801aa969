/* Replays of a script with one decision at request data taken the other way,
 * for scripts whose first run shows no request data (a logout or an image
 * handler met first ends them). */
#ifndef QX_PHP_DARARE_REPLAY_H
#define QX_PHP_DARARE_REPLAY_H

#ifdef __cplusplus
extern "C" {
#endif

/* The decision numbered `decision` (from 1, in the order the next request
 * makes them) goes the other way; -k for the first k of them (INT_MIN for
 * all), 0 for none. A replay runs at most one second. */
void darare_set_flip(int decision);
/* Replays also have request data to walk: the post, get, cookie and request
 * arrays start with one element (key 0, its placeholder) instead of empty. */
void darare_set_seeded(int seeded);
/* Whether the next requests, after their script ends (by its end or by
 * exit), call the functions and methods it defined but never called. */
void darare_set_call_uncalled(int on);
void darare_call_uncalled_functions(void);
/* How many functions and methods the last request defined and never called
 * (counted when its script ended). */
int darare_uncalled(void);
/* How many decisions at request data the last request made. */
int darare_decisions(void);
/* How often the last request read or walked request data. */
int darare_request_touches(void);

#ifdef __cplusplus
}
#endif

#endif /* QX_PHP_DARARE_REPLAY_H */
