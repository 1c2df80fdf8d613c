-- The naive page read, three statements: the session look-up, the page of message rows of
-- conversation :key, and their payloads by id (:ids, the page's 20 payload ids as an array
-- literal). The server does the same work as the session look-up plus one statement joining
-- the page to its payloads.
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = :sid LIMIT 1;
SELECT id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at FROM messages WHERE association_key = :key ORDER BY created_at DESC LIMIT 20 OFFSET :off;
SELECT id, data, attachment_id, sender_id, symmetric_key FROM message_data WHERE id = ANY (:ids);
