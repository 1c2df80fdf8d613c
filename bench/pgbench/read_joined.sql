-- The server's own page read, for comparison with the naive one: the session look-up, then the
-- page of conversation :key joined to its payloads and their attachments in one statement, as
-- GET /api/v1/auth/messages/{key} runs them (key and offset behind one-row sub-selects, so that the
-- prepared statement keeps its generic plan; see GetMessagesByAssociationKey).
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = :sid LIMIT 1;
SELECT m.id, m.message_data_id, m.symmetric_key, m.association_key, m.expiry_raw, m.expiry, m.created_at, d.id, d.data, d.attachment_id, d.sender_id, d.symmetric_key, a.id, a.file_path, a.mimetype, a.extension FROM (SELECT id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at FROM messages WHERE association_key = (SELECT :key::text) ORDER BY created_at DESC LIMIT 20 OFFSET (SELECT :off::bigint)) m LEFT JOIN message_data d ON d.id = m.message_data_id LEFT JOIN attachments a ON a.id = d.attachment_id ORDER BY m.created_at DESC;
