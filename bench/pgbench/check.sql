-- The session check: the one statement the server runs for GET /api/v1/auth/check, the
-- session and its user by the session row's id (:sid).
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = :sid LIMIT 1;
