// owrtsglu: the version rule of the binding requirements, platform-free.
#pragma once
#include <cstdint>

enum : uint8_t {
  SELECTOR_M      = 0x01,  // the M variant (clear: the S variant)
  SELECTOR_FIXED  = 0x04,  // only the variant named by SELECTOR_M is accepted
};

enum : uint8_t {
  RULE_ANY        = 0x01,  // any version (so does 0); the version record is not read
  RULE_NO_DEFAULT = 0x02,  // discovery does not fall back to the default installed version
  RULE_AT_LEAST   = 0x04,  // a newer version passes as well
  RULE_AT_MOST    = 0x08,  // an older version passes as well
};

// The version a library without a version record counts as while no
// earlier library's record has been read; after that, the version last
// read carries over.
inline constexpr uint8_t unread_version_major = 1;
inline constexpr uint8_t unread_version_minor = 0;

// True when the rule asks for a version at all (any value but 0 and 1); only
// then is the library's version record read.
extern "C" bool version_rule_reads_version(uint8_t rule);

// Whether found_major.found_minor passes the rule against the required version
// (major first, both unsigned). Equal always passes; newer needs RULE_AT_LEAST,
// older RULE_AT_MOST. Not meaningful for rules 0 and 1, which read no version.
extern "C" bool version_passes(uint8_t rule, uint8_t found_major, uint8_t found_minor,
                               uint8_t required_major, uint8_t required_minor);

// The variants' selector letters. A search that neither the flags nor the
// registry narrow tries S first, then M.
inline constexpr char selector_s = 'S';
inline constexpr char selector_m = 'M';

// The letter the selector flags fix for the search: M with SELECTOR_M, S
// with SELECTOR_FIXED alone; 0 when they fix none, and only then may the
// registry's "Selector" value choose.
extern "C" char selector_of_flags(uint8_t selector_flags);

// Whether a "Selector" value whose first byte, in upper case, is
// first_upper chooses a variant: S or M. The search then takes that byte
// as read.
extern "C" bool selector_value_chooses(char first_upper);

// Whether a library whose selector letter, already in upper case, is
// selector_upper passes selector_flags: without SELECTOR_FIXED every letter
// passes; with it only the letter the flags fix.
extern "C" bool selector_passes(uint8_t selector_flags, char selector_upper);
