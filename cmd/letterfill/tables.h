// The built-in tables letterfill draws its messages from. All are fixed at
// build time and read-only.
#pragma once

#include <array>
#include <string_view>
#include <utility>

#include "pkg/mail/email.h"

namespace vorn::letterfill {

// Given name and family name joined by a dot, at a documentation domain:
// the part before the at sign becomes the display name ("Ann Lee").
inline constexpr std::array<std::string_view, 5> senders = {
    "ann.lee@example.com", "john.smith@example.com", "maria.garcia@example.com",
    "li.wang@example.com", "omar.haddad@example.com",
};

// Five numbered mailboxes and one team mailbox.
inline constexpr std::array<std::string_view, 6> recipients = {
    "recipient1@example.com", "recipient2@example.com", "recipient3@example.com",
    "recipient4@example.com", "recipient5@example.com", "team@example.com",
};

// Three lowercase letters each; the second part of every mail key.
inline constexpr std::array<std::string_view, 2> accounts = {"eva", "max"};

inline constexpr std::array<std::string_view, 10> subjects = {
    "Meeting Agenda for Next Week",
    "Project Update: Phase 2 Complete",
    "Quarterly Report: Q1 2025",
    "Invitation to Company Event",
    "Important Announcement",
    "Follow-up on Previous Discussion",
    "New Product Launch",
    "Customer Feedback Summary",
    "Upcoming Deadlines",
    "Team Building Activity",
};

// Body templates; each ends in the one "%s" that receives the sender's
// display name.
inline constexpr std::array<std::string_view, 5> messages = {
    "Hello,\n\nI hope this email finds you well. I wanted to discuss the upcoming project "
    "deadlines.\n\nBest regards,\n%s",
    "Hi team,\n\nPlease find attached the latest report on our quarterly performance.\n\n"
    "Regards,\n%s",
    "Dear colleague,\n\nI'm writing to invite you to our annual company retreat next month.\n\n"
    "Looking forward to your response,\n%s",
    "Greetings,\n\nThis is a reminder about the meeting scheduled for tomorrow at 10 AM.\n\n"
    "Thank you,\n%s",
    "Hello,\n\nI wanted to follow up on our conversation from last week regarding the new "
    "project.\n\nBest,\n%s",
};

// A folder name and its subfolders. A subfolder that is itself a folder
// here leads on to its own subfolders; any other name ends a path.
struct FolderEntry {
  std::string_view name;
  std::array<std::string_view, 3> subfolders;
  size_t count;  // how many of subfolders are used
};

inline constexpr std::array<FolderEntry, 8> folderStructure = {{
    {"inbox", {"important", "work", "personal"}, 3},
    {"sent", {"work", "personal", "archive"}, 3},
    {"drafts", {}, 0},
    {"archive", {"2023", "2024", "2025"}, 3},
    {"work", {"projects", "meetings", "reports"}, 3},
    {"personal", {"family", "friends", "finance"}, 3},
    {"projects", {"projectA", "projectB", "projectC"}, 3},
    {"reports", {"quarterly", "annual", "monthly"}, 3},
}};

// The entry of a folder name, or nullptr when the name is not a key of
// folderStructure.
const FolderEntry* findFolder(std::string_view name);

// The one attachment a message may carry: the Base64 form of a placeholder
// sentence.
mail::Attachment fixedAttachment();

}  // namespace vorn::letterfill
