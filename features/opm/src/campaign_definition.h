// The campaign definitions: one JSON document (UTF-8, comments allowed, member names
// case-sensitive) delivered with an unsigned 32-bit data version.
//
//   {"CampaignDefinitions": {
//      "Version": 1,                       number, read as unsigned: must be 1
//      "Messaging": [                      optional; absent means no messages
//        {"id": "...",                     compared byte for byte; the first one wins
//         "placement": "...",              the user-interface placement, exact
//         "priority": 0,                   signed 32-bit; highest of a placement is sent
//         "constraints": {...},            the rule (gre_condition_evaluator.h)
//         "options": {
//           "launchOption": {"delay": s, "repeater": {"timeToLiveActiveMsg": s, "tryAgainAfter": s}},
//           "triggerOption": {"eventOption": {"event": "name", "postpone": [s, ...]}}},
//         "url": {"params": [{"name", "value"}], "evaluateParams": [{"name"}], "collectIpmParams": bool},
//         "element": 0}]}}
//
// An empty document (null, {} or []) is accepted and means no messages. Members no
// reader knows stay in the message and reach the user interface with it. Items inside
// a message are reached by JSON paths built from the formats below; a missing or null
// member on the path counts as absent.
#pragma once

namespace tyk::opm::campaign_definition {

inline constexpr char kRoot[] = "CampaignDefinitions";
inline constexpr char kVersion[] = "Version";
inline constexpr unsigned kFormatVersion = 1;
inline constexpr char kMessaging[] = "Messaging";
// ".%s.%s" of kRoot and kMessaging: the messages array.
inline constexpr char kMessagesPathFormat[] = ".%s.%s";

// Members of a message.
inline constexpr char kId[] = "id";
inline constexpr char kPlacement[] = "placement";
inline constexpr char kPriority[] = "priority";
inline constexpr char kConstraints[] = "constraints";
inline constexpr char kOptions[] = "options";
inline constexpr char kUrl[] = "url";
inline constexpr char kElement[] = "element";

// ".%s.%s.%s" of kOptions, kLaunchOption and an item: "delay", or the repeater's
// items made by kRepeaterItemFormat ("repeater.timeToLiveActiveMsg").
inline constexpr char kLaunchOptionPathFormat[] = ".%s.%s.%s";
inline constexpr char kLaunchOption[] = "launchOption";
inline constexpr char kDelay[] = "delay";
inline constexpr char kRepeaterItemFormat[] = "%s.%s";
inline constexpr char kRepeater[] = "repeater";
inline constexpr char kTimeToLiveActiveMsg[] = "timeToLiveActiveMsg";
inline constexpr char kTryAgainAfter[] = "tryAgainAfter";

// ".%s.%s.%s.%s" of kOptions, kTriggerOption, kEventOption and kEvent or kPostpone.
inline constexpr char kEventOptionPathFormat[] = ".%s.%s.%s.%s";
inline constexpr char kTriggerOption[] = "triggerOption";
inline constexpr char kEventOption[] = "eventOption";
inline constexpr char kEvent[] = "event";
inline constexpr char kPostpone[] = "postpone";

// Members of "url".
inline constexpr char kParams[] = "params";
inline constexpr char kEvaluateParams[] = "evaluateParams";
inline constexpr char kCollectIpmParams[] = "collectIpmParams";
inline constexpr char kName[] = "name";
inline constexpr char kValue[] = "value";

}  // namespace tyk::opm::campaign_definition
