DROP TABLE IF EXISTS nl_element_links;
DROP TABLE IF EXISTS nl_assets;
DROP TABLE IF EXISTS nl_elements;
DROP TABLE IF EXISTS nl_notes;
