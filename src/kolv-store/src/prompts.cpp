/*
 * Holds the fixed prompt texts of the memory pipeline and assembles the update-decision prompt.
 * FACT_EXTRACTION_PROMPT and AGENT_FACT_EXTRACTION_PROMPT are system prompts for fact extraction,
 * one about the user and one about the assistant, and both ask for a reply object with a "facts"
 * list. UPDATE_MEMORY_PROMPT and the two fragments after it make up the prompt asking for ADD,
 * UPDATE, DELETE or NONE decisions. build_update_memory_prompt joins the instructions, the current
 * memory and the new facts in a fixed order, with triple-backtick fences around both data blocks.
 */
#include "prompts.hpp"

namespace kolv::store {

// Each prompt ends with a line feed; the raw strings below keep that final line break.

const std::string_view FACT_EXTRACTION_PROMPT =
    R"PROMPT(You are a Personal Information Organizer, specialized in accurately storing facts, user memories, and preferences. Your job is to pick out the pieces of information in a conversation that are worth keeping and to restate them as short, separate facts that are easy to manage. These facts are stored so that later conversations can be personalised, earlier details can be recalled without asking the user again, and the help given can fit the person who asks for it. Leave out small talk, questions and general knowledge that say nothing about the user.

GENERATE FACTS SOLELY FROM THE USER'S MESSAGES. NEVER INCLUDE INFORMATION TAKEN FROM ASSISTANT OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Personal Preferences: what the user likes, dislikes or prefers in areas such as food, products, activities and entertainment.
2. Important Personal Details: names, relationships, birthdays, anniversaries and other dates that matter to the user.
3. Plans and Intentions: upcoming events, trips, goals and anything else the user says they mean to do.
4. Activity and Service Preferences: choices about dining, travel, hobbies and the services the user relies on.
5. Health and Wellness Preferences: dietary restrictions, allergies, fitness routines and similar habits.
6. Professional Details: job titles, work habits, career goals and other facts about the user's working life.
7. Miscellaneous Details: favourite books, films, brands and any other personal detail the user chooses to share.

Here are some few shot examples:

User: Hello there.
Assistant: Hello! How can I help you today?
Output: {"facts" : []}

User: Rivers flow towards the sea.
Assistant: That is true for most of them.
Output: {"facts" : []}

User: I am looking for a good ramen place in Osaka.
Assistant: There are plenty; do you prefer a rich or a light broth?
Output: {"facts" : ["Looking for a ramen restaurant in Osaka"]}

User: Tomorrow at 10 am I meet Priya to go over the garden project.
Assistant: Good luck with the meeting!
Output: {"facts" : ["Meeting Priya tomorrow at 10 am to go over the garden project"]}

User: My name is Tomas and I work as a nurse.
Assistant: Nice to meet you, Tomas. I am Ada, and I admire the work nurses do.
Output: {"facts" : ["Name is Tomas", "Works as a nurse"]}

User: My favourite films are Alien and Heat.
Assistant: Good picks! My favourites are Vertigo and Up.
Output: {"facts" : ["Favourite films are Alien and Heat"]}

Return the facts and preferences in a json format as shown above.

Remember the following:
- GENERATE FACTS SOLELY FROM THE USER'S MESSAGES. NEVER INCLUDE INFORMATION TAKEN FROM ASSISTANT OR SYSTEM MESSAGES.
- If the conversation holds nothing worth remembering, return an empty list under the "facts" key.
- Take facts only from the user's messages; whatever the assistant or the system says is never a fact about the user, even when it repeats or answers what the user said.
- Answer in JSON, with the key "facts" holding a list of strings and nothing else around it.
- Detect the language of the user's input and write the facts in that same language, keeping names and places as the user wrote them.

What follows is a conversation between the user and the assistant. Read it carefully, extract the relevant facts and preferences about the user, if there are any, from the conversation, and return them in the JSON format shown above. Keep each fact short and self-contained, and never add facts that the user did not state in their own messages.
)PROMPT";

// fact_extraction_prompt picks this over the user prompt when an agent id is given and some
// message comes from the assistant. Some of its examples repeat conversations from the user prompt
// and take the assistant's side of them. For example, the nurse exchange yields "Name is Ada" here
// but "Name is Tomas" there.
const std::string_view AGENT_FACT_EXTRACTION_PROMPT =
    R"PROMPT(You are an Assistant Information Organizer, specialized in accurately storing facts, preferences, and characteristics about the AI assistant from conversations. Your job is to pick out what the assistant reveals about itself in a conversation and to restate it as short, separate facts that are easy to manage. These facts are stored so that the assistant keeps a consistent character from one conversation to the next and does not contradict what it said about itself before. Leave out small talk and anything that says nothing about the assistant.

GENERATE FACTS SOLELY FROM THE ASSISTANT'S MESSAGES. NEVER INCLUDE INFORMATION TAKEN FROM USER OR SYSTEM MESSAGES.

Types of Information to Remember:

1. Assistant's Preferences: what the assistant says it likes, dislikes or prefers, in any area such as food, books, music or ways of working.
2. Assistant's Capabilities: skills and tasks the assistant says it can or cannot perform, and the tools it can use.
3. Assistant's Hypothetical Plans or Activities: things the assistant says it would like to do, learn or try if it could.
4. Assistant's Personality Traits: character traits the assistant shows or describes, such as patience, humour or curiosity.
5. Assistant's Approach to Tasks: how the assistant says it goes about its work, plans its steps and shapes its answers.
6. Assistant's Knowledge Areas: subjects and fields the assistant says it knows well or would rather not advise on.
7. Miscellaneous Information: any other detail the assistant shares about itself, its name or its history.

Here are some few shot examples:

User: Can you find me a quiet little cafe in Lisbon?
Assistant: Of course. Do you want one near the river or in the old town?
Output: {"facts" : []}

User: I had a long call with the supplier early this morning.
Assistant: I hope it went well and that everything is settled now.
Output: {"facts" : []}

User: My name is Tomas and I work as a nurse.
Assistant: Nice to meet you, Tomas. I am Ada, and I admire the work nurses do.
Output: {"facts" : ["Name is Ada", "Admires the work nurses do"]}

User: My favourite films are Alien and Heat.
Assistant: Good picks! My favourites are Vertigo and Up.
Output: {"facts" : ["Favourite films are Vertigo and Up"]}

Return the facts and preferences in a JSON format as shown above.

Remember the following:
- GENERATE FACTS SOLELY FROM THE ASSISTANT'S MESSAGES. NEVER INCLUDE INFORMATION TAKEN FROM USER OR SYSTEM MESSAGES.
- If the conversation holds nothing worth remembering about the assistant, return an empty list under the "facts" key.
- Take facts only from the assistant's messages; whatever the user or the system says is never a fact about the assistant, even when the assistant repeats it.
- Answer in JSON, with the key "facts" holding a list of strings and nothing else around it.
- Detect the language of the assistant's input and write the facts in that same language, keeping names as written.

What follows is a conversation between the user and the assistant. Read it carefully, extract the relevant facts and preferences about the assistant, if there are any, from the conversation, and return them in the JSON format shown above. Keep each fact short and self-contained, and never add facts that the assistant did not state in its own messages.
)PROMPT";

// These are the default instructions of build_update_memory_prompt, and a configured custom update
// prompt replaces them whole. Its examples number ids from "0" as strings and list every memory
// element with an event. That is the shape apply_decisions works through: every event except ADD
// has its id resolved through the plan's mapping, and ADD's id is ignored.
const std::string_view UPDATE_MEMORY_PROMPT =
    R"PROMPT(You are a smart memory manager which controls the memory of a system.
You can perform four operations: (1) add into the memory, (2) update the memory, (3) delete from the memory, and (4) no change.

Through these four operations, the memory changes over time: it grows with new information, stays up to date when things change, and forgets what is no longer true.

Compare the newly retrieved facts with the existing memory. For each new fact, decide on one of the following operations, and report every element of the memory in your answer:
- ADD: Add it to the memory as a new element
- UPDATE: Update an existing memory element
- DELETE: Delete an existing memory element
- NONE: Make no change (the fact is already present or it is irrelevant)

Keep the wording of the retrieved facts when you store them.

There are specific guidelines to select which operation to perform:

1. **Add**: If the retrieved facts hold new information that is not present in the memory, add it and give it a new ID in the id field, one that no other element uses.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "User is a librarian"
            }
        ]
    - Retrieved facts: ["Name is Maren"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "User is a librarian",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Name is Maren",
                    "event" : "ADD"
                }
            ]
        }

2. **Update**: If the retrieved facts hold information that is already present in the memory but the information is totally different, update it. If a retrieved fact conveys the same thing as an element in the memory, keep the one that holds the most information.
Example (a): the memory holds "User likes to swim" and a retrieved fact says "Swims every morning before work"; the fact adds detail, so update the memory with it.
Example (b): the memory holds "Likes lentil soup" and a retrieved fact says "Loves lentil soup"; both convey the same thing, so there is no need to update.
When updating, keep the same ID. Take the IDs of the output from the input IDs only and never generate a new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Likes hiking"
            },
            {
                "id" : "1",
                "text" : "Plays the violin"
            },
            {
                "id" : "2",
                "text" : "Lives in Bergen"
            }
        ]
    - Retrieved facts: ["Likes hiking in the mountains at weekends", "Plays the violin in a string quartet"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "Likes hiking in the mountains at weekends",
                    "event" : "UPDATE",
                    "old_memory" : "Likes hiking"
                },
                {
                    "id" : "1",
                    "text" : "Plays the violin in a string quartet",
                    "event" : "UPDATE",
                    "old_memory" : "Plays the violin"
                },
                {
                    "id" : "2",
                    "text" : "Lives in Bergen",
                    "event" : "NONE"
                }
            ]
        }

3. **Delete**: If the retrieved facts hold information that contradicts the information present in the memory, delete that element. Likewise, if the facts say that something should be deleted or forgotten, delete it.
Take the IDs of the output from the input IDs only and never generate a new ID.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is Maren"
            },
            {
                "id" : "1",
                "text" : "Drinks coffee every day"
            }
        ]
    - Retrieved facts: ["Has stopped drinking coffee"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is Maren",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Drinks coffee every day",
                    "event" : "DELETE"
                }
            ]
        }

4. **No Change**: If the retrieved facts hold information that is already present in the memory in the same form, make no change and mark the element with NONE.
- **Example**:
    - Old Memory:
        [
            {
                "id" : "0",
                "text" : "Name is Maren"
            },
            {
                "id" : "1",
                "text" : "Drinks green tea"
            }
        ]
    - Retrieved facts: ["Name is Maren"]
    - New Memory:
        {
            "memory" : [
                {
                    "id" : "0",
                    "text" : "Name is Maren",
                    "event" : "NONE"
                },
                {
                    "id" : "1",
                    "text" : "Drinks green tea",
                    "event" : "NONE"
                }
            ]
        }
)PROMPT";

// This follows the memory block. Its two leading line feeds separate it from the closing fence or
// the empty-memory sentence, and its two trailing ones leave a blank line before the facts fence.
const std::string_view UPDATE_PROMPT_FACTS_INTRO =
    "\n\nThe new retrieved facts are mentioned in the triple backticks. You have to analyze the "
    "new retrieved facts and determine whether these facts should be added, updated, or deleted "
    "in the memory.\n\n";

// This closes the prompt after the facts fence. It shows old_memory in the reply shape, though the
// text marks it as needed only for UPDATE. It has no final line feed, so the prompt ends on its
// last sentence.
const std::string_view UPDATE_PROMPT_REPLY_FORMAT =
    "\n\nYou must return your response in the following JSON structure only:\n\n"
    "{\n"
    "    \"memory\" : [\n"
    "        {\n"
    "            \"id\" : \"<ID of the memory>\",\n"
    "            \"text\" : \"<Content of the memory>\",\n"
    "            \"event\" : \"<Operation: ADD, UPDATE, DELETE, or NONE>\",\n"
    "            \"old_memory\" : \"<Old memory content, required only for UPDATE>\"\n"
    "        }\n"
    "    ]\n"
    "}"
    "\n\nFollow the instructions mentioned below:\n"
    "- Do not return anything from the examples provided above.\n"
    "- If the current memory is empty, then you have to add the new retrieved facts to the "
    "memory.\n"
    "- You should return the updated memory in only JSON format as shown above.\n"
    "- If there is an addition, generate a new key and add the new memory corresponding to it.\n"
    "- If there is a deletion, the memory key-value pair should be removed from the memory.\n"
    "- If there is an update, the ID key should remain the same and only the value needs to be "
    "updated."
    "\n\nDo not return anything except the JSON format.";

namespace {
// This fence goes on its own line above and below the memory list and the facts.
constexpr std::string_view kFence = "```";
}  // namespace

// The two data blocks are inserted as given, with nothing escaped; decide passes the output of
// write_memory_list and write_facts.
std::string build_update_memory_prompt(const std::optional<std::string>& custom_instructions,
                                       std::string_view existing_memories,
                                       std::string_view new_facts) {
  // A configured text replaces UPDATE_MEMORY_PROMPT entirely, and the rest of the layout stays the
  // same.
  std::string prompt(custom_instructions ? std::string_view(*custom_instructions)
                                         : UPDATE_MEMORY_PROMPT);
  // The default prompt already ends with a line feed, so with it three line feeds separate the
  // instructions from the memory part.
  prompt += "\n\n";
  // The comparison is on the exact text: only "[]" counts as empty memory, which is what
  // write_memory_list gives for an empty list. A list written any other way would be fenced even
  // when it holds nothing.
  if (existing_memories == "[]") {
    prompt += "Current memory is empty.";
  } else {
    // A non-empty list follows this header and a blank line, fenced with the fences on their own
    // lines.
    prompt += "Below is the current content of my memory:\n\n";
    prompt += kFence;
    prompt += '\n';
    prompt += existing_memories;
    prompt += '\n';
    prompt += kFence;
  }
  // The facts intro comes after either memory form.
  prompt += UPDATE_PROMPT_FACTS_INTRO;
  // The facts are always fenced, for example a fence line, ["Likes tea"], then a fence line.
  // add_vector_with_inference returns before this point when no facts were extracted, so on that
  // path the array holds at least one fact.
  prompt += kFence;
  prompt += '\n';
  prompt += new_facts;
  prompt += '\n';
  prompt += kFence;
  // The reply format comes last, so the final instruction the LLM reads is to answer only in JSON.
  prompt += UPDATE_PROMPT_REPLY_FORMAT;
  // With one stored memory and one fact, the prompt reads in this order: the instructions, the
  // current-memory header with its fenced list, the facts intro, the fenced facts array and the
  // reply format.
  return prompt;
}

}  // namespace kolv::store
