/*
 * Gives each kind of refusal one fixed sentence, chosen by the kind alone, so the text carries no
 * details of the record that was refused.
 */
#include "components/consensus/model/record_error.h"

namespace tallwick::consensus {

using K = RecordError::Kind;

std::string RecordError::text() const {
  // There is no default case on purpose to keep: compilers that warn about unhandled enumerators
  // can then point at a kind added without a text.
  switch (kind) {
    case K::Malformed:
      return "a delegation or service-node record doesn't decode, or breaks a format rule";
    case K::InCoinbase:
      return "delegation and service-node records aren't allowed in a coinbase";
    case K::NotYetActive:
      return "delegation and service-node records aren't allowed before the delegation height";
    case K::Expired:
      return "a record's expiry is past, or more than an epoch ahead";
    case K::BadSequence:
      return "a record's sequence number isn't the next one";
    case K::BadSignature:
      return "a record's signature is invalid";
    case K::AlreadyRegistered:
      return "the service node is already registered";
    case K::UnknownNode:
      return "the service node isn't registered, or is retiring";
    case K::BelowMinimum:
      return "the node's self-stake is below the minimum";
    case K::NotAStake:
      return "a delegation names a coin that isn't an unspent stake";
    case K::SelfDelegation:
      return "a stake can't be delegated to its own voting key";
    case K::OverCap:
      return "the delegation would put the node over the concentration cap";
    case K::Overflow:
      return "delegation state overflowed";
  }
  // Reached only if kind holds a number that is no enumerator, such as 13. Without it control
  // would run off the end of a non-void function, which is undefined behaviour.
  return "delegation state overflowed";
}

}  // namespace tallwick::consensus
