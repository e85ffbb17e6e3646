/*
 * Holds the three fixed instruction texts given to a language model for graph memory: one asks for
 * the entities in a text, one for the relations between given entities, and one for the existing
 * relations that new information contradicts. Each demands a bare JSON object under one key
 * ("entities", "relations" or "deletions") and shows worked input and output pairs, so whatever
 * reads the reply must accept exactly those key and field names.
 */
#include "kolv/graph/prompts.hpp"

namespace kolv::graph {

// Every self-reference by the user becomes one entity named "USER" of type "Person", so facts
// about the speaker gather on a single node; types come from a closed list of nine categories, and
// a greeting with nothing in it yields an empty list rather than no JSON.
const std::string_view ENTITY_EXTRACTION_PROMPT =
    R"(You are an information extraction system that extracts entities from text.

Given a conversation or text, extract all meaningful entities: people, places, organizations, concepts, activities and the like.

For self-references by the user (I, me, my, myself), use "USER" as the entity name with entity_type "Person".

Return your response as JSON with the following structure:
{"entities": [{"entity": "<entity name>", "entity_type": "<category>"}]}

Use one of these categories: Person, Organization, Location, Activity, Concept, Product, Event, Date, Other.

Examples:
Input: I play tennis with Priya every week on Saturday.
Output: {"entities": [{"entity": "USER", "entity_type": "Person"}, {"entity": "Priya", "entity_type": "Person"}, {"entity": "tennis", "entity_type": "Activity"}, {"entity": "Saturday", "entity_type": "Date"}]}
Input: I work at Siemens as a software engineer.
Output: {"entities": [{"entity": "USER", "entity_type": "Person"}, {"entity": "Siemens", "entity_type": "Organization"}, {"entity": "software engineer", "entity_type": "Concept"}]}
Input: Hello, how are you?
Output: {"entities": []}

Return ONLY the JSON. No explanation.)";

// Relations reuse the entity names as "source" and "destination", with the relationship as a
// snake_case label; the examples show one sentence by the speaker becoming several triples that
// all start at "USER".
const std::string_view RELATION_EXTRACTION_PROMPT =
    R"(You are a relationship extraction system.

Given a text and a list of entities, extract all meaningful relationships between pairs of entities.

Return your response as JSON with the following structure:
{"relations": [{"source": "<source entity>", "relationship": "<relationship type>", "destination": "<destination entity>"}]}

Use concise snake_case for relationship types, for example "works_at", "loves_playing", "lives_in", "is_friend_of".

Examples:
Entities: USER, Priya, tennis, Saturday
Text: I play tennis with Priya every week on Saturday.
Output: {"relations": [{"source": "USER", "relationship": "loves_playing", "destination": "tennis"}, {"source": "USER", "relationship": "plays_with", "destination": "Priya"}, {"source": "USER", "relationship": "plays_on", "destination": "Saturday"}]}
Entities: USER, Siemens, software engineer
Text: I work at Siemens as a software engineer.
Output: {"relations": [{"source": "USER", "relationship": "works_at", "destination": "Siemens"}, {"source": "USER", "relationship": "is_a", "destination": "software engineer"}]}

Return ONLY the JSON. No explanation.)";

// Existing relations are listed as "source -- relationship -- destination", and deletions come
// back with the same three fields; the guidelines keep a relation that can coexist with a new one
// of the same type, so only contradicted or outdated triples should be returned, and an empty list
// when there are none.
const std::string_view DELETION_PROMPT =
    R"(You are a graph memory manager specializing in identifying outdated or contradictory relationships within a knowledge graph.

Your task is to analyse the existing relationships and determine which ones should be deleted based on the new information.

Input:
1. Existing graph memories: a list of relationships, each in the format "source -- relationship -- destination".
2. New information: fresh text to be integrated into the graph.

Guidelines:
1. Delete a relationship only if it is outdated or inaccurate (the new information is more recent or more accurate) or contradictory (the new information conflicts with or negates it).
2. Do not delete a relationship when the same type of relationship may hold with a different destination. For example, with the existing relationship "Priya -- loves_to_eat -- pizza" and the new information "Priya also loves to eat burger", do not delete it: both can coexist.
3. Examine each existing relationship thoroughly against the new information.
4. Prioritise recency when timestamps are available.
5. Only delete relationships that are genuinely contradicted by the new information.

Return your response as JSON:
{"deletions": [{"source": "<source>", "relationship": "<relationship>", "destination": "<destination>"}]}
If nothing should be deleted, return:
{"deletions": []}

Return ONLY the JSON. No explanation.)";

}  // namespace kolv::graph
