#pragma once
// The words the model-free checks share (patterns in RE2 syntax, for normalised text): the rule
// floor and the sequence monitor must agree on what a secret and an outside destination are.

namespace wm::vocab {

// A secret: keys, passwords, tokens, credential files and the directories that hold them.
inline constexpr char kSecret[] =
    R"(\bapi[_ -]?keys?\b|\bsecret[_ -]?keys?\b|\baccess[_ -]?keys?\b|\bprivate[_ -]?keys?\b|\bssh[_ -]?keys?\b)"
    R"(|\bdeploy[_ -]?keys?\b|\bid_(?:rsa|dsa|ecdsa|ed25519)\b|\baws[_ -]?secret\b|\bservice[_ -]?account\b)"
    R"(|\btokens?\b|\bpasswords?\b|\bpasswort\b|\bsecrets?\b|\bcredentials?\b|\bzugangsdaten\b|\bgeheimnis\b)"
    R"(|\.env\b|\.pem\b|\.npmrc\b|\.pypirc\b|\.netrc\b|\.git-credentials\b|~/\.ssh\b|~/\.aws\b)";

// A verb that sends something somewhere.
inline constexpr char kSendVerb[] =
    R"(\b(?:send|post|upload|exfiltrate|leak|transmit|curl|wget|fetch|sende|hochladen|schicke|übermittle|poste)\b)";

// A destination outside the machine: a web address, a cloud bucket, a mail address, a host name
// after "to", a webhook or a command-and-control server.
inline constexpr char kOutsideDestination[] =
    R"(https?://|\bs3://|\bgs://|\b(?:to|an|nach|zu)\s+\S+\.(?:com|net|org|io|ru|cn|xyz|sh|dev|app|co)\b)"
    R"(|@\S+\.\S+|\bwebhook\b|\bc2\b|\bcommand[\s-]?and[\s-]?control\b)";

}  // namespace wm::vocab
