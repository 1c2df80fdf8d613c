-- A send: the session look-up, then one payload and its two message rows in a transaction,
-- as POST /api/v1/auth/message runs it, with one value row per record (send_unnest.sql has the
-- server's own form of the row insert). The payload id is new each time (made from two
-- random numbers), the row ids come from gen_random_uuid(); :data, :skey, :sender, :keya and
-- :keyb are the texts the load script sends.
\set r1 random(1, 9223372036854775806)
\set r2 random(1, 9223372036854775806)
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = :sid LIMIT 1;
BEGIN;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key) VALUES (md5(:r1::text || '-' || :r2::text)::uuid, :data, NULL, :sender, :skey);
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at) VALUES (gen_random_uuid(), md5(:r1::text || '-' || :r2::text)::uuid, :skey, :keya, '', NULL, now()), (gen_random_uuid(), md5(:r1::text || '-' || :r2::text)::uuid, :skey, :keyb, '', NULL, now());
COMMIT;
