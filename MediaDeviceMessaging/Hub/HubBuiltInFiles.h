#pragma once

// The small files the hub's web front serves, embedded at build time (scripts/embed_files.py):
// the icons drawn for this server (Hub/StaticResponses/images) and the stream pages' player
// script (mpegts.js, which the user area serves in pieces as "/user/mpegts.js") from the npm
// package that Hub/StaticResponses/package-lock.json fixes. A file missing at build time is a
// null pointer with size 0.

namespace hubfiles
{
extern const unsigned char* const FAVICON_ICO;
extern const int FAVICON_ICO_SIZE;
extern const unsigned char* const MPEGTS_JS;
extern const int MPEGTS_JS_SIZE;
extern const unsigned char* const BACK_GIF;
extern const int BACK_GIF_SIZE;
extern const unsigned char* const FOLDER_GIF;
extern const int FOLDER_GIF_SIZE;
extern const unsigned char* const FILM_PNG;
extern const int FILM_PNG_SIZE;
extern const unsigned char* const TEXT_JPG;
extern const int TEXT_JPG_SIZE;
extern const unsigned char* const HAND_POINT_PNG;
extern const int HAND_POINT_PNG_SIZE;
extern const unsigned char* const TAPE_PNG;
extern const int TAPE_PNG_SIZE;
extern const unsigned char* const XML_JPG;
extern const int XML_JPG_SIZE;
} // namespace hubfiles
