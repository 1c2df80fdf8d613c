-- send.sql with the inserts as the server writes them: the lone payload as one value row, the
-- two message rows as one array per column through unnest. :skeys and :keys are the array
-- texts of the load script's values; the ids are made as in send.sql.
\set r1 random(1, 9223372036854775806)
\set r2 random(1, 9223372036854775806)
SELECT s.id, s.user_id, s.expiry, u.id, u.username, u.password, u.asymmetric_private_key, u.asymmetric_public_key, u.symmetric_key, u.attachment_id, u.message_expiry_default FROM sessions s LEFT JOIN users u ON u.id = s.user_id WHERE s.id = :sid LIMIT 1;
BEGIN;
INSERT INTO message_data (id, data, attachment_id, sender_id, symmetric_key) VALUES (md5(:r1::text || '-' || :r2::text)::uuid, :data, NULL, :sender, :skey);
INSERT INTO messages (id, message_data_id, symmetric_key, association_key, expiry_raw, expiry, created_at) SELECT * FROM unnest(ARRAY[gen_random_uuid(), gen_random_uuid()], ARRAY[md5(:r1::text || '-' || :r2::text)::uuid, md5(:r1::text || '-' || :r2::text)::uuid], :skeys::text[], :keys::text[], '{"",""}'::text[], '{NULL,NULL}'::timestamptz[], ARRAY[now(), now()]);
COMMIT;
