// Checked curl_easy_setopt for the .cc files that configure transfers (it brings in
// <curl/curl.h>, so no header of ours includes it).
#pragma once

#include <curl/curl.h>

#include "helpers/curl.h"

namespace helpers {

// Sets one option and keeps a refusal on the handle (CurlEasy::Require).
template <class T>
void SetOption(CurlEasy& easy, CURLoption option, T value) {
  easy.Require(static_cast<int>(curl_easy_setopt(easy.get(), option, value)),
               static_cast<int>(option));
}

}  // namespace helpers
