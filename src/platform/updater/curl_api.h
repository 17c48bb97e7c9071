#pragma once
// libcurl, loaded when the updater first needs it rather than with the program: it brings a
// dozen libraries of its own (TLS, LDAP, SSH, RTMP…) whose loading and memory every start
// would otherwise pay for, while the updater runs seconds after the start at the earliest.
// The functions the updater uses, resolved from "libcurl.so.4" (the library's stable name).
#include <curl/curl.h>

#include <string>

namespace tessmerel::platform::updater {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_perform)(CURL*);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLU* (*url)();
  void (*url_cleanup)(CURLU*);
  CURLUcode (*url_set)(CURLU*, CURLUPart, const char*, unsigned int);
  CURLUcode (*url_get)(const CURLU*, CURLUPart, char**, unsigned int);
  const char* (*url_strerror)(CURLUcode);
  void (*free)(void*);
};

// The library, loaded and initialised on the first call (once per process; thread-safe), or
// nullptr when it cannot be loaded; `why` then says why (the loader's words).
const CurlApi* curl_api(std::string* why = nullptr);

}  // namespace tessmerel::platform::updater
