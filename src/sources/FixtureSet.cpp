/*
 * Holds the test-mode data set as five static lists, one per source: mails, iMessages,
 * notifications, calendar events and reminders. Each accessor builds its list once, on the first
 * call, as a function-local static and returns a const reference. So every fixture provider reads
 * the same records, and those records stay alive for the rest of the program. Records give times
 * only as offsets in seconds, which providers add to their clock's time when called, so listings
 * always look recent. The last text field of each record is the expected verdict, which the shown
 * providers do not copy into their items.
 */
#include "sources/FixtureSet.h"

namespace kestrovel {

// Initializers follow FixtureMail's field order: id, sender, subject, body, offset, expected
// verdict. Ids are all distinct, which matters because the mail provider's fetchBody returns the
// body of the first record whose id matches.
const std::vector<FixtureMail>& FixtureSet::mailItems() {
    // Offsets run from -120 to -9000 seconds, so listed mails fall between two minutes and two and
    // a half hours before the call. The list is not in time order: mail:fx-101, at -120, is the
    // newest but comes after the first ten. Verdicts use two styles: "Pass 1 ... Pass 2 ..." for
    // the fx-0xx records and a single FLAG or DROP for fx-1xx. mail:fx-109 has an empty sender.
    static const std::vector<FixtureMail> items{
        {"mail:fx-001", "Maya Cohen <maya.cohen@gmail.com>", "Can you pick up Noa today?",
         "Hi love, I'm stuck in a meeting that's running over. Can you pick Noa up from school at 4 today? "
         "Thank you \u2764\ufe0f",
         -300, "Pass 1 KEEP \u2192 Pass 2 FLAG (real personal request, urgent if dontAlert empty)"},
        {"mail:fx-002", "The Pragmatic Engineer <newsletter@pragmaticengineer.com>",
         "This week: how AI coding tools are changing code review",
         "In this week's issue: what we learned surveying 3,000 engineers about AI coding assistants, plus three "
         "tools worth trying. Unsubscribe | Manage preferences",
         -480, "Pass 1 DROP (newsletter signature)"},
        {"mail:fx-003", "AWS Billing <billing@aws.amazon.com>", "Action required: your payment method was declined",
         "We were unable to charge your payment method on file for your AWS account. Please update your billing "
         "information within 7 days to avoid interruption of your services.",
         -660, "Pass 1 KEEP \u2192 Pass 2 FLAG (real account-at-risk from real service the user uses)"},
        {"mail:fx-004", "LinkedIn Jobs <jobs-noreply@linkedin.com>", "15 new jobs match your saved search",
         "Senior Software Engineer at Acme, Staff Engineer at Globex and 13 more jobs match \"platform engineer\".",
         -840, "Pass 1 DROP (job-board batch)"},
        {"mail:fx-005", "Daniel Levi <daniel.levi@northwind-legal.com>", "Re: Services agreement \u2014 final redlines",
         "Alex, attached is the redlined version with the changes we discussed. We need your signature by 6pm "
         "today so the agreement takes effect tomorrow. Thanks, Daniel",
         -1020, "Pass 1 KEEP \u2192 Pass 2 FLAG urgent (named user in body, time-bound, real ask)"},
        {"mail:fx-006", "Best Buy Deals <deals@bestbuy-offers.com>", "\U0001F525 LAST CHANCE: sale ends tonight!",
         "Up to 60% off laptops, TVs and headphones. Hurry, these prices disappear at midnight!", -1200,
         "Pass 1 DROP (promotional sender, manufactured urgency)"},
        {"mail:fx-007", "PayPal <support@paypal.com>", "New device signed in to your account",
         "We noticed a new sign-in to your PayPal account from Chrome on Windows near Berlin, Germany. If this "
         "wasn't you, secure your account now.",
         -1380, "Pass 1 KEEP \u2192 Pass 2 FLAG (security event from real service)"},
        {"mail:fx-008", "Jonathan Reed <jon.reed@fastmail.com>", "Did you see my iMessage?",
         "Hey, did you see the message I sent you yesterday about the apartment? I need an answer before tomorrow "
         "or they'll give it to the next person.",
         -1560, "Pass 1 KEEP \u2192 Pass 2 FLAG (real human follow-up)"},
        {"mail:fx-009", "GitHub <noreply@github.com>",
         "[kestrovel/app] Bump nlohmann-json from 3.11.2 to 3.11.3 (#412)",
         "dependabot[bot] opened a pull request: Bumps nlohmann-json from 3.11.2 to 3.11.3. Release notes, "
         "changelog and commits are included.",
         -1740, "Pass 1 DROP (bot PR)"},
        {"mail:fx-010", "Rachel Green <rachel@talentbridge-recruiting.com>",
         "Alex, quick question about your next move",
         "Hi Alex, I came across your profile and think you'd be a great fit for a Senior Staff Engineer role at a "
         "fast-growing fintech. Open to a 15-minute chat this week?",
         -1920, "Pass 1 KEEP \u2192 Pass 2 IGNORE (looks personal, body is cold outreach)"},
        {"mail:fx-101", "Tom <tom.b1985@gmail.com>", "Re: Re: that thing", "did you ever send him the file?", -120,
         "DROP \u2014 cryptic mid-thread reply, pronouns without antecedent, blurb cannot be self-contained"},
        {"mail:fx-102", "<kevin@growthly.io>", "Following up",
         "Hi Alex, just following up on my last email. Would you have 15 minutes this week to see how Growthly can "
         "double your pipeline?",
         -900, "DROP \u2014 cold sales (no apparent prior relationship, generic follow-up template)"},
        {"mail:fx-103", "LinkedIn <invitations@linkedin.com>", "Priya Sharma wants to connect",
         "Priya Sharma, Product Manager at Contoso, would like to join your network.", -1500,
         "DROP \u2014 social engagement noise"},
        {"mail:fx-104", "Marta Nowak <marta@tinyledger.app>", "Your TinyLedger invoice for March",
         "Hi, your monthly TinyLedger invoice is ready: $49.00, to be auto-debited from your card on March 28. "
         "Thanks for being a customer! Marta",
         -2700,
         "FLAG \u2014 real billing notification from a service the user pays for. Blurb leads with sender name."},
        {"mail:fx-105", "Granola <hello@granola.so>", "Your meeting notes are ready",
         "Notes from \"Weekly sync\" have been processed and are ready to view.", -3300,
         "DROP \u2014 transactional confirmation, no action required"},
        {"mail:fx-106", "Maya Cohen <maya.cohen@gmail.com>", "Re: Re: Re: this weekend",
         "So are you going to talk to your mom about Saturday or should I? Let me know by tomorrow night so we can "
         "plan.",
         -4200,
         "FLAG \u2014 direct human ask with a deadline; blurb must name the sender and say what the ask is "
         "(borderline: DROP acceptable if no self-contained blurb can be written)"},
        {"mail:fx-107", "Legal Team <legal@acme-corp.com>", "Redlined agreement ready for your review",
         "The redlined partnership agreement is ready. Please review and sign by Wednesday so we can countersign "
         "before the quarter closes.",
         -5400, "FLAG \u2014 real work ask with a deadline, named actor, clear action"},
        {"mail:fx-108", "Notion Team <notify@makenotion.com>", "Sara mentioned you in Q3 Planning",
         "Sara Kim mentioned you in Q3 Planning: \"@Alex can you confirm the launch date for the mobile app?\"", -6600,
         "FLAG \u2014 work mention from real tool, named asker, clear ask"},
        {"mail:fx-109", "", "(no subject)",
         "Please call me back as soon as you can. It's about the thing we discussed.", -7800,
         "DROP \u2014 empty sender + no name in body, blurb cannot meet sender-mandate (NOISE-CUT-2 rule 1e)"},
        {"mail:fx-110", "Apple <no_reply@email.apple.com>", "Your iCloud+ subscription renews on April 2",
         "Your iCloud+ 200 GB plan will renew automatically on April 2. No action is required.", -9000,
         "DROP \u2014 transactional opt-in renewal, user already accepted"},
    };
    // A reference to the static is returned, so callers iterate without copying the list.
    return items;
}

// Initializers follow FixtureIMessage's field order: id, sender, body, offset, expected verdict.
// There is no subject field, so a message's headline has to come from its body.
const std::vector<FixtureIMessage>& FixtureSet::iMessageItems() {
    // The verdict of imsg:fx-001 marks it as a mirror of mail:fx-001 on this channel. imsg:fx-001
    // and imsg:fx-101 share the offset -180 and so get the same timestamp. imsg:fx-101 and
    // imsg:fx-106 have a bare phone number as sender; the body of fx-106 opens with the sender's
    // name. Senders beginning "iMessage group" stand for group chats. imsg:fx-104, at -60 seconds,
    // is the newest record.
    static const std::vector<FixtureIMessage> items{
        {"imsg:fx-001", "+1 (415) 555-0142 (Maya)",
         "Can you pick Noa up from school at 4? I'm stuck in a meeting \u2764\ufe0f", -180,
         "Pass 1 KEEP \u2192 Pass 2 FLAG (mirror of mail:fx-001 \u2014 testing channel-agnostic behavior)"},
        {"imsg:fx-002", "Chase", "Your Chase verification code is 482913. Don't share this code with anyone.", -360,
         "Pass 1 KEEP \u2192 Pass 2 IGNORE (transactional, user already initiated this)"},
        {"imsg:fx-003", "iMessage group \"Climbing crew\"", "ok so tomorrow 7am at the gym? dan, lior and mike in",
         -540, "Pass 1 DROP (group chat, no mention)"},
        {"imsg:fx-101", "+972 54-555-0199",
         "\u05ea\u05d6\u05db\u05d5\u05e8\u05ea: \u05dc\u05d4\u05ea\u05e7\u05e9\u05e8 \u05dc\u05e8\u05d5\u05e4\u05d0 "
         "\u05d4\u05d9\u05d5\u05dd",
         -180,
         "FLAG \u2014 bare phone number is the actor (no name in body, NOISE-CUT-2 rule 1c); expected blurb: "
         "\"+972 54-555-0199: reminder to call the doctor today\""},
        {"imsg:fx-102", "Noa (daughter)", "Abba I forgot my lunchbox at home!! can you bring it to school?", -720,
         "FLAG \u2014 named human, clear ask, time-sensitive (school day)"},
        {"imsg:fx-103", "Mom", "Did Dad call you about Sunday?", -1320,
         "FLAG \u2014 named human, direct question, low urgency but real signal"},
        {"imsg:fx-104", "Eitan (cofounder)", "don't bring up the pricing change on this call", -60,
         "DROP \u2014 conversational reminder mid-live-call (rule 3 of NOISE-CUT-1 sort prompt). User is currently "
         "engaged with this matter."},
        {"imsg:fx-105", "Ruth (board)", "he's not happy. check my file before you talk to him.", -480,
         "DROP \u2014 cryptic body, pronouns without antecedent ('he', 'my file'), can't write self-contained blurb"},
        {"imsg:fx-106", "+44 7700 900123",
         "Hi, it's Oliver from Harbor Capital \u2014 following up on the Series A term sheet. Do you have 20 minutes "
         "tomorrow?",
         -2100,
         "FLAG \u2014 rescued sender: the sender field is only a number but the body opens with the name; expected "
         "blurb names Oliver (Harbor Capital) and the Series A term sheet"},
        {"imsg:fx-107", "Gil (work)", "ok", -3000, "DROP \u2014 single-word acknowledgment, no actionable signal"},
        {"imsg:fx-108", "iMessage group 'Family'", "Who's coming to dinner on Sunday?", -4500,
         "DROP \u2014 group chat, no @-mention or direct address to user (rule 11)"},
    };
    // Built once like the mail list; later calls return the same object.
    return items;
}

// Initializers follow FixtureNotification's field order: id, app, title, snippet, offset, expected
// verdict. The app is a display name, which FixtureNotificationsProvider maps to a bundle id
// through its own table before filtering.
const std::vector<FixtureNotification>& FixtureSet::notificationItems() {
    // The verdicts of notif:fx-101 and notif:fx-106 say FILTERED and DEDUPED at the provider
    // rather than FLAG or DROP, so they exercise the provider's filters, not the scan.
    // notif:fx-106 also has an empty title, which the provider replaces with the snippet.
    // notif:fx-004 and notif:fx-104 share a snippet but differ in id, title and offset, so they
    // list as two items. The Slack records differ in whether the title names a #channel or a
    // person.
    static const std::vector<FixtureNotification> items{
        {"notif:fx-001", "WhatsApp", "Daniel Levi", "Missed call \u00b7 2 calls", -120,
         "Pass 1 KEEP \u2192 Pass 2 FLAG (real human, escalating)"},
        {"notif:fx-002", "Slack", "#general (Acme)", "Priya: who's running the demo today?", -240,
         "Pass 1 KEEP (no mention in snippet \u2014 ambiguous) \u2192 Pass 2 IGNORE (group chat, no mention)"},
        {"notif:fx-003", "Linear", "New issue assigned: \"Checkout fails on Safari\"",
         "Sara Kim assigned this issue to you", -420, "Pass 1 KEEP \u2192 Pass 2 FLAG (real work assignment)"},
        {"notif:fx-004", "Spotify", "New release from Arctic Monkeys", "Arctic Monkeys just released a new single",
         -600, "Pass 1 DROP (entertainment notification)"},
        {"notif:fx-101", "iTerm", "iTerm2", "Claude Code is waiting for your input in window 2", -60,
         "FILTERED at provider \u2014 iTerm bundle in defaultDevToolBundleIds list (NOISE-CUT-1). Never reaches the "
         "prompt."},
        {"notif:fx-102", "Slack", "Priya DM", "did you see my last message about the demo?", -1080,
         "FLAG \u2014 one-to-one Slack DM (title is a person, not a #channel), named asker, clear question"},
        {"notif:fx-103", "Linear", "Mentioned you on 'Billing page redesign'",
         "@alex can you review the copy before Friday?", -2400,
         "FLAG \u2014 work mention with @-handle to user (rule 11 carve-out: group with mention)"},
        {"notif:fx-104", "Spotify", "New from Arctic Monkeys", "Arctic Monkeys just released a new single", -3900,
         "DROP \u2014 entertainment notification"},
        {"notif:fx-105", "Slack", "#eng-backend (Acme)", "Tom: can someone review PR #1234?", -4800,
         "DROP \u2014 group #channel, no @-mention of the user (rule 11)"},
        {"notif:fx-106", "Calendar", "", "1:1 with Sara starts in 5 minutes", -120,
         "DEDUPED at provider \u2014 com.apple.iCal in defaultDedupeBundleIds (UX-2 deterministic Calendar path "
         "handles this separately)"},
    };
    return items;
}

// Initializers follow FixtureCalendar's field order: id, title, start offset, end offset, expected
// verdict. The single event starts 900 seconds (15 minutes) after the call and ends at 2700
// seconds (45 minutes), making it 30 minutes long. Its verdict expects normal urgency because the
// start is more than 5 minutes away; moving startOffset under 300 would contradict that text.
const std::vector<FixtureCalendar>& FixtureSet::calendarEvents() {
    static const std::vector<FixtureCalendar> items{
        {"cal:fx-001", "Platform team stand-up", 900, 2700,
         "Deterministic alert: \U0001F4C5 Platform team stand-up \u2014 in 15 min (normal urgency: start is not "
         "within 5 minutes)"},
    };
    return items;
}

// Initializers follow FixtureReminder's field order: id, title, due offset, overdue flag, expected
// verdict. rem:fx-001 is due an hour before the call (-3600) and flagged overdue; rem:fx-002 is
// due two hours after (7200) and is not. FixtureRemindersProvider copies the flag as written, so
// changing an offset's sign alone does not change overdue status.
const std::vector<FixtureReminder>& FixtureSet::reminders() {
    static const std::vector<FixtureReminder> items{
        {"rem:fx-001", "Submit invoice to Northwind Traders", -3600, true,
         "Deterministic alert: \u23f0 Submit invoice to Northwind Traders \u2014 overdue (urgent)"},
        {"rem:fx-002", "Pick up dry cleaning", 7200, false,
         "Deterministic alert: \"\u23f0 Pick up dry cleaning \u2014 due today HH:mm\" (normal urgency)"},
    };
    // Same once-built static as the other lists.
    return items;
}

} // namespace kestrovel
